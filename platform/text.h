// Code-page conversion between UTF-8, UTF-16 and the "ANSI" code page, with
// the contract of the original platform's conversion calls.
#pragma once

#include <cstddef>
#include <string>

constexpr unsigned kCodePageAnsi = 0;      // the current C locale's codeset
constexpr unsigned kCodePageUtf8 = 65001;

// The codeset of the "ANSI" code page: the current C locale's codeset.
std::string AnsiCodeset();

// True when the "ANSI" codeset is UTF-8 or ASCII, i.e. there is no legacy
// code page to fall back on.
bool AnsiCodesetIsUnicodeOrAscii();

// Text in a code page to UTF-16LE. srcBytes -1 converts up to and including
// the terminating zero. With dst null or dstUnits 0 the call returns the
// number of units needed; otherwise the units written, 0 when they do not fit
// or the code page is unknown. Malformed input becomes U+FFFD.
int MultiByteToWide(unsigned codePage, const char *src, int srcBytes, char16_t *dst, int dstUnits);

// UTF-16LE to text in a code page. srcUnits -1 converts up to and including
// the terminating zero. Same size contract as above; characters the code page
// cannot hold become '?'.
int WideToMultiByte(unsigned codePage, const char16_t *src, int srcUnits, char *dst, int dstBytes);

// Converts bytes between two iconv codesets; characters the target cannot hold
// become '?', malformed input bytes become U+FFFD (or '?' where the target
// cannot hold that). False when either codeset is unknown.
bool ConvertCodeset(const char *fromCodeset, const char *toCodeset, const char *src, size_t bytes,
                    std::string *out);

// The codeset in which to read legacy (non-Unicode) text: the locale's codeset
// when it is a legacy one; otherwise the one the charset detector finds in the
// text, as long as it is a legacy code page that iconv knows, else
// "WINDOWS-1252".
std::string LegacyTextCodeset(const char *text, size_t bytes);
