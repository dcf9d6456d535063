// The thumbnail path on arbitrary bytes: open a media snapshot handle, read
// its properties and take pictures at a few times in both modes.
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz_input.h"
#include "quorvel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    const std::string path = WriteFuzzInput(data, size, kMediaExtensions);
    if (path.empty()) {
        return 0;
    }
    SnapshotCtx *snapshot = kaToMediaSnapshotOpen(path.c_str());
    if (snapshot == nullptr) {
        return 0;
    }
    // The level is process-wide and the static above sets it only once, so it is set again after
    // each successful open.
    av_log_set_level(AV_LOG_QUIET);
    MediaAudioInfo audio{};
    MediaVideoInfo video{};
    kaToMediaSnapshotGetInfo(snapshot, &audio, &video);
    const int64_t duration = kaToMediaSnapshotGetDuration(snapshot);
    const int width = 48;
    const int height = 32;
    // Four bytes per BGRA pixel, 48 * 32 * 4 = 6144. Every call below writes here, so the size
    // must follow the width and height passed.
    std::vector<uint8_t> buffer(static_cast<size_t>(width) * height * 4);
    // A duration of 4000000 gives 0, 2000000 and 5000000, the last one past the end. A zero or
    // negative duration falls back to 500000 and 3000000.
    const uint64_t times[] = {0, static_cast<uint64_t>(duration > 0 ? duration / 2 : 500000),
                              static_cast<uint64_t>(duration > 0 ? duration + 1000000 : 3000000)};
    for (uint64_t t : times) {
        kaToMediaSnapshotBGRA(snapshot, 0, t, width, height, buffer.data());
        kaToMediaSnapshotBGRA(snapshot, 1, t, width, height, buffer.data());
    }
    kaToMediaSnapshotClose(snapshot);
    return 0;
}
