// Decoding arbitrary bytes through the engine: open, then run the worker
// threads long enough to decode the first pictures and audio chunks (pictures
// to a frame callback, audio to a push-mode sink), then stop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "fuzz_input.h"

namespace {

std::atomic<int> g_pictures{0};
std::atomic<int> g_chunks{0};

int32_t CountPicture(const PictureRecord *picture, void *) {
    // Touch the first and last byte the record claims, so a record that lies
    // about its size shows up under the address checker.
    if (picture != nullptr && picture->data != nullptr && picture->size > 0) {
        volatile uint8_t first = picture->data[0];
        volatile uint8_t last = picture->data[picture->size - 1];
        (void)first;
        (void)last;
    }
    g_pictures.fetch_add(1);
    return 0;
}

int32_t CountChunk(const uint8_t *pcm, int32_t length, void *) {
    if (pcm != nullptr && length > 0) {
        volatile uint8_t last = pcm[length - 1];
        (void)last;
    }
    g_chunks.fetch_add(1);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MediaCtx *media = FuzzEngine();
    const std::string path = WriteFuzzInput(data, size, kMediaExtensions);
    if (path.empty()) {
        return 0;
    }
    // Alternate the two frame modes.
    media->frame_mode = (data[0] & 0x80) != 0 ? kFrameModeBgra : kFrameModeYuv;
    media->frame_callback = CountPicture;
    media->audio_sink = CountChunk;
    media->callback_user = nullptr;
    media->abort_request = kAbortNone;
    if (EngineOpen(path.c_str(), media) == 0) {
        media->frame_callback = CountPicture;
        media->audio_sink = CountChunk;
        g_pictures = 0;
        g_chunks = 0;
        if (EnginePlay(media) == 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
            while (std::chrono::steady_clock::now() < end && media->status.load() == kStatusPlaying &&
                   (g_pictures.load() < 3 || g_chunks.load() < 3)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        media->abort_request = kAbortHostStop;
        EngineStop(media);
    }
    EngineRelease(media);
    EngineReset(media);
    return 0;
}
