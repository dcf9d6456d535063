#include "audio/audio_device.h"

#include <cstring>
#include <new>

#include "audio/audio_decode.h"
#include "core/heard_clock.h"
#include "core/media_ctx.h"
#include "core/player_ctx.h"
#include "core/spectrum_history.h"

namespace {

// True when the window draws the spectrum of a source without video.
bool WindowShowsSpectrum(const PlayerCtx *player) {
    const int32_t mode = player->audio_visual.load();
    return player->visual_source.load() != 0 &&
           (mode == 2 || (mode == 1 && player->has_cover.load() == 0));
}

// Records the band levels of the buffer just filled under the heard clock at
// which it starts to play: the published sample is the clock heard now,
// while the device still plays the buffer before it (one buffer's length).
void RecordSpectrum(PlayerCtx *player, MediaCtx *media, const uint8_t *work, int len, double filled_after) {
    double clock = 0.0;
    double wall = 0.0;
    if (!LatestHeardSample(media, &clock, &wall) || wall < filled_after) {
        return;
    }
    float values[kSpectrumValues];
    if (!ComputeSpectrum(work, values)) {
        return;
    }
    float levels[kSpectrumBands];
    SpectrumBandLevels(values, levels);
    player->spectrum_history.Record(clock + DeviceAudioSeconds(len), levels);
}

}  // namespace

ErrorCode FillAudioBuffer(MediaCtx *media, uint8_t *out, int32_t len) {
    return FillAudioBufferFrom(media, out, len, &DecodeAudioChunk);
}

void cbAudioDevice(void *arg, Uint8 *stream, int len) {
    auto *player = static_cast<PlayerCtx *>(arg);
    if (len > 0) {
        std::memset(stream, 0, static_cast<size_t>(len));
    }
    if (len <= 0 || player->audio_device_open.load() == 0 || player->quit.load() != 0) {
        return;
    }
    const uint32_t length = static_cast<uint32_t>(len);
    if (length > player->audio_work_capacity) {
        delete[] player->audio_work_buffer;
        player->audio_work_capacity = 0;
        player->audio_work_buffer = new (std::nothrow) uint8_t[length];
        if (player->audio_work_buffer == nullptr) {
            return;
        }
        player->audio_work_capacity = length;
    }
    MediaCtx *media = player->hMedia;
    if (media == nullptr || media->status.load() == kStatusStopped) {
        return;
    }
    uint8_t *work = player->audio_work_buffer;
    const double fill_start = HeardClockWallTime();
    if (FillAudioBuffer(media, work, len) != 0) {
        return;
    }
    const int32_t channel = static_cast<int32_t>(player->audio_channel.load());
    if (channel > 0) {
        SelectAudioChannel(work, len, channel);
    }
    std::memcpy(stream, work, length);
    if (len >= kSpectrumValues * kDeviceFrameBytes && WindowShowsSpectrum(player)) {
        RecordSpectrum(player, media, work, len, fill_start);
    }
    if (QuorvelAudioDispatchCallback dispatch = player->audio_dispatch_callback.load()) {
        dispatch(work, len, 2);
    }
    QuorvelSpectrumCallback spectrum = player->spectrum_callback.load();
    if (spectrum != nullptr && len >= kSpectrumValues * kDeviceFrameBytes) {
        float values[kSpectrumValues];
        if (ComputeSpectrum(work, values)) {
            spectrum(values, kSpectrumValues);
        }
    }
}
