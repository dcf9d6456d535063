// Opening and probing arbitrary bytes: the engine's open (both probing
// attempts, stream choice, decoders, converter) and the media snapshot
// interface's probe.
#include <cstdint>
#include <cstdio>

#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/open_source.h"
#include "fuzz_input.h"
#include "mediasnapshot/snapshot_ctx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MediaCtx *media = FuzzEngine();
    const std::string path = WriteFuzzInput(data, size, kMediaExtensions);
    if (path.empty()) {
        return 0;
    }
    EngineOpen(path.c_str(), media);
    EngineRelease(media);
    EngineReset(media);

    int64_t duration = 0;
    SnapshotAudioFacts audio{};
    SnapshotVideoFacts video{};
    AVFormatContext *format = nullptr;
    {
        std::lock_guard<std::mutex> lock(SnapshotLock());
        format = GetMediaInfo(path.c_str(), &duration, &audio, &video);
    }
    avformat_close_input(&format);
    return 0;
}
