#include "platform/text.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned kCodePageUtf16Le = 1200;

UINT SystemCodePage(unsigned codePage) { return codePage == kCodePageAnsi ? CP_ACP : codePage; }

// "UTF-8", "UTF-16LE", "CP1252", "WINDOWS-1252", "ANSI" (the system's): the
// code page a codeset name stands for, 0 when none.
unsigned CodePageOfName(const char *name) {
    std::string upper(name);
    for (char &c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (upper == "UTF-8" || upper == "UTF8") {
        return CP_UTF8;
    }
    if (upper == "UTF-16LE") {
        return kCodePageUtf16Le;
    }
    if (upper == "ANSI") {
        return GetACP();
    }
    for (const char *prefix : {"CP", "WINDOWS-"}) {
        const size_t length = std::strlen(prefix);
        if (upper.compare(0, length, prefix) == 0 && upper.size() > length &&
            std::isdigit(static_cast<unsigned char>(upper[length])) != 0) {
            char *end = nullptr;
            const unsigned long page = std::strtoul(upper.c_str() + length, &end, 10);
            if (*end == '\0' && page > 0 && page < 65536 && IsValidCodePage(static_cast<UINT>(page))) {
                return static_cast<unsigned>(page);
            }
        }
    }
    return 0;
}

}  // namespace

std::string AnsiCodeset() { return "CP" + std::to_string(GetACP()); }

bool AnsiCodesetIsUnicodeOrAscii() {
    const UINT page = GetACP();
    return page == CP_UTF8 || page == 20127;
}

int MultiByteToWide(unsigned codePage, const char *src, int srcBytes, char16_t *dst, int dstUnits) {
    if (src == nullptr || dstUnits < 0) {
        return 0;
    }
    return MultiByteToWideChar(SystemCodePage(codePage), 0, src, srcBytes, reinterpret_cast<wchar_t *>(dst),
                               dst == nullptr ? 0 : dstUnits);
}

int WideToMultiByte(unsigned codePage, const char16_t *src, int srcUnits, char *dst, int dstBytes) {
    if (src == nullptr || dstBytes < 0) {
        return 0;
    }
    return WideCharToMultiByte(SystemCodePage(codePage), 0, reinterpret_cast<const wchar_t *>(src), srcUnits, dst,
                               dst == nullptr ? 0 : dstBytes, nullptr, nullptr);
}

bool ConvertCodeset(const char *fromCodeset, const char *toCodeset, const char *src, size_t bytes,
                    std::string *out) {
    if (fromCodeset == nullptr || toCodeset == nullptr || out == nullptr || (src == nullptr && bytes > 0) ||
        bytes > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    const unsigned from = CodePageOfName(fromCodeset);
    const unsigned to = CodePageOfName(toCodeset);
    if (from == 0 || to == 0) {
        return false;
    }
    out->clear();
    if (bytes == 0) {
        return true;
    }
    // Through UTF-16, so that a character the target cannot hold becomes one
    // '?' whatever its length in the source.
    std::wstring wide;
    if (from == kCodePageUtf16Le) {
        wide.assign(bytes / 2, L'\0');
        std::memcpy(&wide[0], src, wide.size() * 2);
    } else {
        const int units = MultiByteToWideChar(from, 0, src, static_cast<int>(bytes), nullptr, 0);
        if (units <= 0) {
            return false;
        }
        wide.assign(static_cast<size_t>(units), L'\0');
        MultiByteToWideChar(from, 0, src, static_cast<int>(bytes), &wide[0], units);
    }
    if (to == kCodePageUtf16Le) {
        out->assign(reinterpret_cast<const char *>(wide.data()), wide.size() * 2);
        return true;
    }
    const int size = WideCharToMultiByte(to, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                         nullptr);
    if (size <= 0) {
        return false;
    }
    out->assign(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(to, 0, wide.data(), static_cast<int>(wide.size()), &(*out)[0], size, nullptr, nullptr);
    return true;
}

std::string LegacyTextCodeset(const char *, size_t) {
    // Text that is not Unicode is in the system's ANSI code page.
    return AnsiCodeset();
}
