// Subtitle text of any bytes: byte order marks, the UTF-8 check, UTF-16 and
// legacy conversion into the temporary UTF-8 copy.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "platform/files.h"
#include "platform/text.h"
#include "subtitle/subtitle_file.h"

namespace {
const char *const kSubtitleExtensions[] = {".srt", ".ass", ".ssa", nullptr};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = WriteFuzzInput(data, size, kSubtitleExtensions);
    if (path.empty()) {
        return 0;
    }
    const std::string extension = SubtitleExtension(path.c_str());
    const std::string temp = SubtitleTempPath(extension);
    char16_t source[kSubtitlePathUnits] = {};
    char16_t result[kSubtitlePathUnits] = {};
    if (MultiByteToWide(kCodePageUtf8, path.c_str(), -1, source, kSubtitlePathUnits) <= 0 ||
        MultiByteToWide(kCodePageUtf8, temp.c_str(), -1, result, kSubtitlePathUnits) <= 0) {
        return 0;
    }
    ConvertSubtitleToUtf8(source, result);
    PlatformDeleteFile(temp.c_str());
    return 0;
}
