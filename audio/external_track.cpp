// Attaching, reading, repositioning and closing the external audio track.
#include "audio/external_track.h"

#include <algorithm>
#include <cstring>

#include "audio/audio_decode.h"
#include "audio/audio_loader.h"
#include "engine/engine_start.h"
#include "engine/media_ctx.h"

namespace {

constexpr int32_t kTrackChannels = 2;

// Takes up a changed track path: the old track goes; a new one is opened,
// set to the device format and positioned at the play position. The slow
// open runs outside the lock, so a host seek meanwhile is not held up.
void TakeUpTrackPath(MediaCtx *media) {
    if (media->audio_path_changed.load() == 0) {
        return;
    }
    char path[kPathBytes];
    {
        std::lock_guard<std::mutex> lock(media->audio_loader_mutex);
        std::memcpy(path, media->audio_path, sizeof path);
        path[sizeof path - 1] = '\0';
        media->audio_path_changed = 0;
    }
    CloseExternalTrack(media);
    if (path[0] == '\0') {
        return;
    }
    AudioLoader *loader = AudioLoad2(path);
    if (loader == nullptr) {
        return;
    }
    // Without the device format its samples would play as noise.
    if (AudioSetOutFormat(loader, kTrackChannels, kDeviceSampleRate) < 0) {
        AudioClose(loader);
        return;
    }
    std::lock_guard<std::mutex> lock(media->audio_loader_mutex);
    AudioSeek(loader, GetPlayPosition(media));
    media->audio_loader = loader;
}

}  // namespace

bool RequestExternalTrack(MediaCtx *media, const char *path) {
    if (media == nullptr) {
        return false;
    }
    const size_t length = path != nullptr ? std::strlen(path) : 0;
    if (length >= kPathBytes) {
        return false;
    }
    std::lock_guard<std::mutex> lock(media->audio_loader_mutex);
    if (length > 0) {
        std::memcpy(media->audio_path, path, length);
    }
    media->audio_path[length] = '\0';
    media->audio_path_changed = 1;
    return true;
}

void SubstituteExternalTrack(MediaCtx *media, int32_t chunk_length) {
    if (media == nullptr || !media->stream) {
        return;
    }
    TakeUpTrackPath(media);
    std::lock_guard<std::mutex> lock(media->audio_loader_mutex);
    if (media->audio_loader == nullptr || chunk_length <= 0) {
        return;
    }
    uint8_t *chunk = media->stream->audio_buffer;
    const int32_t length = std::min(chunk_length, kAudioBufferBytes);
    std::memset(chunk, 0, static_cast<size_t>(length));
    int32_t size = length;
    // A failed read leaves the chunk silent; the next chunk tries again.
    AudioGetData(media->audio_loader, chunk, &size);
    ApplyVolume(reinterpret_cast<int16_t *>(chunk), length / 2, media->volume.load());
}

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
