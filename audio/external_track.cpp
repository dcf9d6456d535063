// Attaching, reading, repositioning and closing the external audio track.
#include "audio/external_track.h"

#include "audio/audio_loader.h"
#include "engine/media_ctx.h"

void SeekExternalTrack(MediaCtx *media, int64_t time_us) {
    if (media == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(media->audio_loader_mutex);
    if (media->audio_loader != nullptr) {
        AudioSeek(media->audio_loader, time_us);
    }
}

void CloseExternalTrack(MediaCtx *media) {
    if (media == nullptr) {
        return;
    }
    AudioLoader *loader = nullptr;
    {
        std::lock_guard<std::mutex> lock(media->audio_loader_mutex);
        loader = media->audio_loader;
        media->audio_loader = nullptr;
    }
    if (loader != nullptr) {
        AudioClose(loader);
    }
}
