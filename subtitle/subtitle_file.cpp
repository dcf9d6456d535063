#include "subtitle/subtitle_file.h"


#include <array>
#include <atomic>
#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
}

#include "core/error_code.h"
#include "core/media_ctx.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

const char kSubtitleTempName[] = "Quorvel-Temp-{5E93B7D0-1C4A-4f86-A2D9-70B6E13F48C5}";

namespace {

// The conversions count in int32: a legacy byte becomes at most 3 UTF-8 bytes
// (2 for two UTF-16 bytes), so larger files could not be converted.
constexpr size_t kMaxSubtitleFileBytes = INT32_MAX / 4;

constexpr uint8_t kUtf8Bom[3] = {0xEF, 0xBB, 0xBF};

// Byte classes of the UTF-8 automaton.
enum : uint8_t {
    kAscii = 0,          // 00..7F
    kTail80 = 1,         // 80..8F
    kTail90 = 2,         // 90..9F
    kTailA0 = 3,         // A0..BF
    kNever = 4,          // C0, C1, F5..FF
    kLead2 = 5,          // C2..DF
    kLeadE0 = 6,         // E0: second byte A0..BF
    kLead3 = 7,          // E1..EC, EE, EF
    kLeadED = 8,         // ED: second byte 80..9F (no surrogates)
    kLeadF0 = 9,         // F0: second byte 90..BF
    kLead4 = 10,         // F1..F3
    kLeadF4 = 11,        // F4: second byte 80..8F (nothing above U+10FFFF)
};

constexpr std::array<uint8_t, 256> MakeByteClasses() {
    std::array<uint8_t, 256> classes{};
    for (int b = 0; b < 256; ++b) {
        classes[b] = b < 0x80   ? kAscii
                     : b < 0x90 ? kTail80
                     : b < 0xA0 ? kTail90
                     : b < 0xC0 ? kTailA0
                     : b < 0xC2 ? kNever
                     : b < 0xE0 ? kLead2
                     : b == 0xE0 ? kLeadE0
                     : b == 0xED ? kLeadED
                     : b < 0xF0 ? kLead3
                     : b == 0xF0 ? kLeadF0
                     : b < 0xF4 ? kLead4
                     : b == 0xF4 ? kLeadF4
                                 : kNever;
    }
    return classes;
}
constexpr std::array<uint8_t, 256> kByteClasses = MakeByteClasses();

// States: 0 accept (between characters), 1 reject, 2 one tail byte missing,
// 3 two tail bytes missing, 4 after E0, 5 after ED, 6 after F0, 7 after
// F1..F3, 8 after F4. Columns are the byte classes (12 used of 16).
constexpr uint8_t kUtf8Transitions[9][16] = {
    {0, 1, 1, 1, 1, 2, 4, 3, 5, 6, 7, 8, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};
constexpr uint8_t kUtf8Accept = 0;
constexpr uint8_t kUtf8Reject = 1;

size_t WideLength(const char16_t *text) {
    size_t units = 0;
    while (text[units] != 0) {
        ++units;
    }
    return units;
}

// File names here are UTF-8 bytes; "" when the wide path cannot be converted.
std::string WidePathToNative(const char16_t *path) {
    const int bytes = WideToMultiByte(kCodePageUtf8, path, -1, nullptr, 0);
    if (bytes <= 1) {
        return std::string();
    }
    std::string native(static_cast<size_t>(bytes), '\0');
    if (WideToMultiByte(kCodePageUtf8, path, -1, &native[0], bytes) != bytes) {
        return std::string();
    }
    native.resize(static_cast<size_t>(bytes) - 1);
    return native;
}

// UTF-16LE bytes (an odd last byte is dropped) to UTF-8; false on failure.
bool Utf16LeToUtf8(const uint8_t *bytes, size_t size, std::string *utf8) {
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    const int count = static_cast<int>(units.size());
    const int needed = WideToMultiByte(kCodePageUtf8, units.data(), count, nullptr, 0);
    if (needed <= 0) {
        return false;
    }
    utf8->assign(static_cast<size_t>(needed), '\0');
    return WideToMultiByte(kCodePageUtf8, units.data(), count, &(*utf8)[0], needed) == needed;
}

// Legacy text to UTF-8 through AnsiToUtf8: size first, then the text.
bool LegacyToUtf8(const std::string &text, std::string *utf8) {
    const int32_t textBytes = static_cast<int32_t>(text.size());
    int32_t capacity = 0;
    AnsiToUtf8(text.data(), textBytes, nullptr, &capacity);
    if (capacity <= 1) {
        return false;
    }
    utf8->assign(static_cast<size_t>(capacity), '\0');
    const int32_t written = AnsiToUtf8(text.data(), textBytes, &(*utf8)[0], &capacity);
    if (written <= 0) {
        return false;
    }
    utf8->resize(static_cast<size_t>(written));
    return true;
}

}  // namespace

bool IsWellFormedUtf8(const uint8_t *bytes, size_t size) {
    if (bytes == nullptr) {
        return size == 0;
    }
    uint8_t state = kUtf8Accept;
    for (size_t i = 0; i < size && state != kUtf8Reject; ++i) {
        state = kUtf8Transitions[state][kByteClasses[bytes[i]]];
    }
    return state == kUtf8Accept;
}

ByteOrderMark DetectByteOrderMark(const uint8_t *bytes, size_t size) {
    if (bytes != nullptr && size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        return ByteOrderMark::kUtf16Le;
    }
    if (bytes != nullptr && size >= 3 && std::memcmp(bytes, kUtf8Bom, 3) == 0) {
        return ByteOrderMark::kUtf8;
    }
    return ByteOrderMark::kNone;
}

int32_t AnsiToUtf8(const char *text, int32_t textBytes, char *result, int32_t *capacity) {
    if (text == nullptr || textBytes < 0 || capacity == nullptr) {
        return 0;
    }
    const size_t bytes = static_cast<size_t>(textBytes);
    const std::string codeset = LegacyTextCodeset(text, bytes);
    std::string utf8;
    if (!ConvertCodeset(codeset.c_str(), "UTF-8", text, bytes, &utf8) || utf8.size() >= INT32_MAX) {
        return 0;
    }
    const int32_t needed = static_cast<int32_t>(utf8.size()) + 1;
    if (result == nullptr || *capacity < needed) {
        *capacity = needed;
        return 0;
    }
    std::memcpy(result, utf8.data(), utf8.size());
    result[utf8.size()] = '\0';
    return needed - 1;
}

int32_t ConvertSubtitleToUtf8(const char16_t *source, char16_t *result) {
    if (source == nullptr || result == nullptr) {
        return 0;
    }
    const size_t sourceUnits = WideLength(source);
    const std::string sourcePath = WidePathToNative(source);
    if (sourceUnits >= static_cast<size_t>(kSubtitlePathUnits) || sourcePath.empty()) {
        return 0;
    }
    std::string text;
    if (!PlatformReadFile(sourcePath.c_str(), kMaxSubtitleFileBytes, &text) || text.size() <= 4) {
        return 0;
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    const ByteOrderMark mark = DetectByteOrderMark(bytes, text.size());
    if (mark == ByteOrderMark::kUtf8 || IsWellFormedUtf8(bytes, text.size())) {
        std::memcpy(result, source, (sourceUnits + 1) * sizeof(char16_t));
        return 1;
    }

    const std::string copyPath = WidePathToNative(result);
    if (copyPath.empty()) {
        return 0;
    }
    const int fd = PlatformCreateNewFile(copyPath.c_str());
    if (fd < 0) {
        return 0;
    }
    std::string utf8;
    const bool converted = mark == ByteOrderMark::kUtf16Le ? Utf16LeToUtf8(bytes + 2, text.size() - 2, &utf8)
                                                           : LegacyToUtf8(text, &utf8);
    const bool written = converted && PlatformWriteAll(fd, kUtf8Bom, sizeof kUtf8Bom) &&
                         PlatformWriteAll(fd, utf8.data(), utf8.size());
    PlatformCloseFile(fd);
    if (!written) {
        // A partial copy would be taken for the whole text: leave none.
        PlatformDeleteFile(copyPath.c_str());
        return 0;
    }
    return 1;
}

std::string SubtitleExtension(const char *path) {
    if (path == nullptr) {
        return std::string();
    }
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    const char *dot = std::strrchr(name, '.');
    return dot != nullptr ? std::string(dot) : std::string();
}

std::string SubtitleTempPath(const std::string &extension) {
    return PlatformTempPath() + kSubtitleTempName + extension;
}

std::string SubtitleCopyPath(MediaCtx *media, const std::string &extension) {
    static std::atomic<uint64_t> lastEngine{0};
    if (media->subtitle_copy_engine == 0) {
        media->subtitle_copy_engine = lastEngine.fetch_add(1) + 1;
    }
    return PlatformTempPath() + kSubtitleTempName + "-" + std::to_string(static_cast<long long>(PlatformProcessId())) + "-" +
           std::to_string(media->subtitle_copy_engine) + "-" + std::to_string(media->subtitle_copy_count + 1) +
           extension;
}

std::string TakeSubtitleCopyPath(MediaCtx *media, const std::string &extension) {
    std::string path = SubtitleCopyPath(media, extension);
    ++media->subtitle_copy_count;
    return path;
}

std::string TakeFreeSubtitleCopyPath(MediaCtx *media, const std::string &extension) {
    // The temporary directory is shared: a name that another user has taken
    // (and this one cannot remove) is passed over for the next count.
    constexpr int kNameTries = 64;
    for (int tries = 0; tries < kNameTries; ++tries) {
        std::string path = TakeSubtitleCopyPath(media, extension);
        PlatformDeleteFile(path.c_str());
        if (PlatformNameIsFree(path.c_str())) {
            return path;
        }
    }
    return std::string();
}

void KeepSubtitleCopy(MediaCtx *media, const std::string &path) {
    if (media->subtitle_copy != path) {
        RemoveSubtitleCopy(media);
        media->subtitle_copy = path;
    }
}

void RemoveSubtitleCopy(MediaCtx *media) {
    if (!media->subtitle_copy.empty()) {
        PlatformDeleteFile(media->subtitle_copy.c_str());
        media->subtitle_copy.clear();
    }
}

int32_t SubtitleKindOfExtension(const std::string &extension) {
    const char *ext = extension.c_str();
    if (av_strncasecmp(ext, ".ass", 4) == 0) {
        return kSubtitleAss;
    }
    if (av_strncasecmp(ext, ".ssa", 4) == 0) {
        return kSubtitleSsa;
    }
    if (av_strncasecmp(ext, ".srt", 4) == 0) {
        return kSubtitleSrt;
    }
    return kSubtitleNone;
}
