// Subtitle text of any bytes: byte order marks, the UTF-8 check, UTF-16 and
// legacy conversion into the temporary UTF-8 copy; then the text, as the file
// in use and as in-memory text, parsed and drawn into a small BGRA picture at
// several times.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "core/media_ctx.h"
#include "fuzz_input.h"
#include "platform/files.h"
#include "platform/text.h"
#include "subtitle/picture_blend.h"
#include "subtitle/subtitle_file.h"
#include "subtitle/subtitle_renderer.h"
#include "subtitle/subtitle_settings.h"

namespace {
const char *const kSubtitleExtensions[] = {".srt", ".ass", ".ssa", nullptr};

// Draws the engine's active subtitle at a few times of the media.
void DrawAtTimes(MediaCtx *media) {
    constexpr int32_t kWidth = 96;
    constexpr int32_t kHeight = 54;
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4, 0x20);
    PictureRecord picture = BgraPictureOver(pixels.data(), kWidth, kHeight);
    for (double seconds : {0.0, 0.5, 1.5, 3.0, 10.0, 61.0, 3600.5}) {
        media->stream->video_clock = seconds;
        SubtitleOnPicture(media, picture);
    }
}
}  // namespace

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
    MediaCtx *media = FuzzDrawingEngine();
    if (ConvertSubtitleToUtf8(source, result) == 1 && media != nullptr) {
        char chosen[kSubtitlePathUnits] = {};
        if (WideToMultiByte(kCodePageUtf8, result, -1, chosen, kSubtitlePathUnits) > 0 &&
            SetSubtitleFile(chosen, media) == 0) {
            media->subtitle_render = 1;
            media->status = kStatusPlaying;
            DrawAtTimes(media);
            SetSubtitleMemory(media, data + 1, static_cast<int32_t>(size - 1), SubtitleKindOfExtension(extension));
            DrawAtTimes(media);
            media->status = kStatusIdle;
            media->subtitle_render = 0;
        }
    }
    PlatformDeleteFile(temp.c_str());
    return 0;
}
