#include "audio/device_buffer.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avfft.h>
#include <libavutil/mem.h>
}

#include "core/device_format.h"
#include "core/heard_clock.h"
#include "core/media_ctx.h"

namespace {

struct RdftCloser {
    void operator()(RDFTContext *ctx) const { av_rdft_end(ctx); }
};

int16_t SampleAt(const uint8_t *pcm, size_t index) {
    int16_t sample;
    std::memcpy(&sample, pcm + index * sizeof sample, sizeof sample);
    return sample;
}

bool EngineStopped(const MediaCtx *media) { return media->status.load() == kStatusStopped; }

}  // namespace

void SelectAudioChannel(uint8_t *pcm, int32_t len, int32_t channel) {
    if (channel != 1 && channel != 2) {
        return;
    }
    const int32_t frames = len / kDeviceFrameBytes;
    for (int32_t i = 0; i < frames; ++i) {
        uint8_t *frame = pcm + static_cast<size_t>(i) * kDeviceFrameBytes;
        if (channel == 1) {
            std::memcpy(frame + 2, frame, 2);
        } else {
            std::memcpy(frame, frame + 2, 2);
        }
    }
}

bool ComputeSpectrum(const uint8_t *pcm, float values[kSpectrumValues]) {
    std::unique_ptr<RDFTContext, RdftCloser> rdft(av_rdft_init(9, DFT_R2C));
    if (!rdft) {
        return false;
    }
    AvBufferHolder<FFTSample> data(static_cast<FFTSample *>(av_mallocz(sizeof(FFTSample) * kSpectrumValues)));
    if (!data) {
        return false;
    }
    FFTSample *v = data.get();
    for (int k = 0; k < kSpectrumValues; ++k) {
        const double offset = (k - 512) * 0.001953125;
        const double weight = 1.0 - offset * offset;
        v[k] = static_cast<FFTSample>(weight * SampleAt(pcm, static_cast<size_t>(k) * kDeviceChannels));
    }
    av_rdft_calc(rdft.get(), v);
    for (int k = 0; k < kSpectrumValues; ++k) {
        values[k] = static_cast<float>(v[k] / 44100.0);
    }
    return true;
}

namespace {

// The fill itself; *audio is set to the bytes of decoded audio placed at the
// front of out (the rest is silence).
ErrorCode FillFrom(MediaCtx *media, uint8_t *out, int32_t len, AudioChunkSource source, int32_t *audio) {
    *audio = 0;
    if (media == nullptr || len <= 0) {
        return QV_ERROR(kKindInvalid);
    }
    std::memset(out, 0, static_cast<size_t>(len));
    if (EngineStopped(media)) {
        return 0;
    }
    const int32_t kind = media->media_kind.load();
    if (kind == kMediaVideoOnly) {
        return QV_ERROR(kKindInvalid);
    }
    StreamState *stream = media->stream.get();
    if (stream == nullptr) {
        return 0;
    }
    const bool network = media->network_source.load() != 0;
    if (network && media->buffering.load() != 0) {
        return 0;
    }
    uint8_t *leftover = media->leftover_buffer.get();
    const int32_t leftoverCapacity = leftover != nullptr ? kLeftoverBytes : 0;

    int32_t filled = 0;
    const int32_t waiting = std::min(media->leftover_length.load(), leftoverCapacity);
    if (waiting >= len) {
        std::memcpy(out, leftover, static_cast<size_t>(len));
        std::memmove(leftover, leftover + len, static_cast<size_t>(waiting - len));
        media->leftover_length.store(waiting - len);
        *audio = len;
        return 0;
    }
    if (waiting > 0) {
        std::memcpy(out, leftover, static_cast<size_t>(waiting));
        filled = waiting;
        *audio = filled;
        media->leftover_length.store(0);
    }
    if (EngineStopped(media)) {
        return 0;
    }

    for (;;) {
        int32_t got = 0;
        if (media->audio_decoding_enabled.load() != 0) {
            got = source(media);
            if (network && got <= 0) {
                std::memset(out, 0, static_cast<size_t>(len));
                *audio = 0;
                return 0;
            }
        }
        // Late start: the audio begins well after the picture; play silence
        // and advance the clock until the picture has caught up.
        const double firstAudio = media->first_audio_timestamp.load();
        if (firstAudio > 10.0 && media->late_start_audio_armed.load() != 0 && kind == kMediaAudioVideo) {
            media->audio_decoding_enabled.store(0);
            std::memset(out, 0, static_cast<size_t>(len));
            *audio = 0;
            const double clock =
                media->published_audio_clock.load() + static_cast<double>(len / kDeviceFrameBytes) / kDeviceSampleRate;
            media->published_audio_clock.store(clock);
            if (clock >= firstAudio) {
                media->late_start_audio_armed.store(0);
                media->audio_decoding_enabled.store(1);
            }
            return 0;
        }
        if ((kind == kMediaAudioVideo || kind == kMediaAudioOnly) && stream->seeking.load() == 0) {
            media->published_audio_clock.store(stream->audio_clock.load());
        }
        if (got <= 0) {
            return 0;
        }
        got = std::min(got, kAudioBufferBytes);
        const int32_t k = std::min(got, len - filled);
        std::memcpy(out + filled, stream->audio_buffer, static_cast<size_t>(k));
        if (got > k) {
            // The tail waits for the next call; what the store cannot take
            // is dropped rather than written past its end.
            const int32_t keep = std::min(got - k, leftoverCapacity);
            if (keep > 0) {
                std::memcpy(leftover, stream->audio_buffer + k, static_cast<size_t>(keep));
            }
            media->leftover_length.store(keep);
        } else {
            media->leftover_length.store(0);
        }
        filled += k;
        *audio = filled;
        if (filled == len || EngineStopped(media)) {
            return 0;
        }
    }
}

}  // namespace

ErrorCode FillAudioBufferFrom(MediaCtx *media, uint8_t *out, int32_t len, AudioChunkSource source) {
    int32_t audio = 0;
    const ErrorCode result = FillFrom(media, out, len, source, &audio);
    if (result == 0 && audio > 0) {
        // The buffer plays after the one the device still holds, and the
        // leftover after it.
        AudioQueueState queue;
        queue.produced_clock = media->produced_audio_clock.load();
        queue.device_hold_bytes = len;
        queue.device_bytes = audio;
        queue.leftover_bytes = media->leftover_length.load();
        queue.tempo_held_seconds = media->tempo_held_seconds.load();
        queue.speed = media->speed.load();
        PublishHeardClock(media, queue, HeardClockWallTime());
    }
    return result;
}
