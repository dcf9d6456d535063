// External subtitle files: their kind, making sure their text is UTF-8, and
// the UTF-8 copies an engine writes of legacy-encoded ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorvel.h"

struct MediaCtx;

// Subtitle kinds recorded in a MediaCtx.
constexpr int32_t kSubtitleNone = 0;
constexpr int32_t kSubtitleSrt = 1;
constexpr int32_t kSubtitleAss = 2;
constexpr int32_t kSubtitleSsa = 3;

// Wide path buffers of the conversion, and the UTF-8 path converted back.
constexpr int kSubtitlePathUnits = 1024;

// Name of the UTF-8 copy in the temporary directory, before the extension.
extern const char kSubtitleTempName[];

// True when the bytes are well-formed UTF-8 as the Unicode standard defines
// it: no overlong forms, no surrogates, nothing above U+10FFFF, no sequence
// cut off at the end.
bool IsWellFormedUtf8(const uint8_t *bytes, size_t size);

enum class ByteOrderMark { kNone, kUtf8, kUtf16Le };
ByteOrderMark DetectByteOrderMark(const uint8_t *bytes, size_t size);

// Converts legacy ("ANSI") text of textBytes bytes to UTF-8. When result is
// null or *capacity is too small, stores the size needed (terminating zero
// included) in *capacity and returns 0; otherwise writes the text and a
// terminating zero and returns the number of text bytes.
int32_t AnsiToUtf8(const char *text, int32_t textBytes, char *result, int32_t *capacity);

// Chooses the file whose text is UTF-8: the source itself when it is UTF-8
// already (result receives the source path), else a UTF-8 copy with byte order
// mark written to the new file named by result (kSubtitlePathUnits units,
// zero-terminated, left as it is). 1 on success, 0 on failure.
int32_t ConvertSubtitleToUtf8(const char16_t *source, char16_t *result);

// The extension of the path's file name from its last dot on (dot included);
// empty when the file name has no dot.
std::string SubtitleExtension(const char *path);

// The temporary directory followed by kSubtitleTempName and the extension:
// a scratch name for conversions outside a player.
std::string SubtitleTempPath(const std::string &extension);

// The name of the UTF-8 copy that the engine's next conversion writes for a
// file of that extension: the temporary directory, kSubtitleTempName, then
// "-" and the process id, "-" and the engine's own number, "-" and the number
// of the conversion, then the extension. No other player, of this process or
// another, writes under that name, and a new copy never takes the name of an
// earlier one, so whoever reads the recorded path sees the change.
std::string SubtitleCopyPath(MediaCtx *media, const std::string &extension);

// SubtitleCopyPath, then moves on to the next conversion's name.
std::string TakeSubtitleCopyPath(MediaCtx *media, const std::string &extension);

// The same, cleared for the copy: a stale file or link of this user at the
// name is removed, and a name that cannot be cleared (another user's) is
// passed over for the next one. Empty when no name could be had.
std::string TakeFreeSubtitleCopyPath(MediaCtx *media, const std::string &extension);

// Marks path as the engine's current copy (empty: it has none); a different
// copy it had before is removed.
void KeepSubtitleCopy(MediaCtx *media, const std::string &path);

// Removes the engine's current copy, if any: its subtitle was replaced or
// the engine is going away.
void RemoveSubtitleCopy(MediaCtx *media);

// Kind of a subtitle extension (first four characters, any case); 0 when it
// names no subtitle format.
int32_t SubtitleKindOfExtension(const std::string &extension);
