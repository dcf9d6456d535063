// The audio decode step, the tempo processor and the push-mode audio pump.
#include "audio/audio_decode.h"
#include "audio/audio_open.h"
#include "audio/audio_volume.h"
#include "audio/external_track.h"
#include "core/heard_clock.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/time.h>
}

#include "core/media_ctx.h"
#include "core/packet_queue.h"
#include "platform/clock.h"

namespace {

// Frames of the audio buffer: what one conversion may write at most. The
// resampler keeps whatever does not fit and hands it out with the next frame.
constexpr int32_t kAudioBufferFrames = kAudioBufferBytes / kDeviceFrameBytes;
// Most frames taken back from the tempo processor per chunk.
constexpr int32_t kTempoReceiveFrames = 96000 / 2;
// Float exchange buffer of the tempo processor: room for a full audio buffer.
constexpr int32_t kTempoSampleCount = kAudioBufferFrames * 2;
// 20 ms of silence in the device format, handed out while a late-starting
// audio waits for the video.
constexpr int32_t kLateStartSilenceBytes = 3528;
constexpr double kLateStartSeconds = 10.0;
constexpr double kLateStartTolerance = -0.08;
constexpr double kFrameDurationMeasureLimit = 0.08;
// First audio timestamp recorded after a seek to a positive time.
constexpr double kSeekFirstAudioTimestamp = 1024.0 / 44100.0;

bool Stopped(const MediaCtx *media) { return media->status.load() == kStatusStopped; }

bool IsSameFormat(const MediaCtx *media, const AVFrame *frame) {
    const int channels = frame->ch_layout.nb_channels;
    return media->source_channels == channels && media->source_sample_rate == frame->sample_rate &&
           media->source_sample_format == frame->format &&
           media->source_layout == ConverterLayoutMask(frame->ch_layout, channels);
}

// True when the index names an audio stream of the open source.
bool NamesAudioStream(const MediaCtx *media, int32_t index) {
    const AVFormatContext *format = media->stream->format.get();
    return format != nullptr && index >= 0 && static_cast<unsigned>(index) < format->nb_streams &&
           format->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

// Opens the decoder of a newly requested audio stream. An index that names no
// audio stream of the source is not opened: the current stream stays. False
// when the switch failed (tried again on the next call).
bool FollowAudioStreamRequest(MediaCtx *media) {
    const int32_t requested = media->audio_stream_index.load();
    if (requested == media->open_audio_stream.load() || !NamesAudioStream(media, requested)) {
        return true;
    }
    if (OpenAudioDecoder(media) != 0) {
        return false;
    }
    media->open_audio_stream = requested;
    return true;
}

// True when a frame is already in the device format and may be copied as it is.
bool IsDeviceFormat(int channels, int rate, int format) {
    return channels == 2 && rate == kDeviceSampleRate && format == AV_SAMPLE_FMT_S16;
}

}  // namespace

int32_t ConvertAudioFrame(MediaCtx *media, const AVFrame *frame) {
    StreamState *is = media->stream.get();
    const int channels = frame->ch_layout.nb_channels;
    if (!IsSameFormat(media, frame)) {
        // The format counts as taken up only once its converter exists: after
        // a failed rebuild the next frame of it tries again instead of being
        // copied raw at the device's frame size.
        media->source_channels = 0;
        media->source_sample_rate = 0;
        media->source_sample_format = -1;
        media->audio_converter.reset();
        if (BuildAudioConverter(media, frame->ch_layout, channels, frame->format, frame->sample_rate) != 0) {
            return -1;
        }
        if (!media->audio_convert_buffer) {
            media->audio_convert_buffer.reset(static_cast<uint8_t *>(av_malloc(kAudioConvertBytes)));
            if (!media->audio_convert_buffer) {
                media->audio_converter.reset();
                return -1;
            }
            media->audio_convert_size = kAudioConvertBytes;
        }
        media->source_channels = channels;
        media->source_layout = ConverterLayoutMask(frame->ch_layout, channels);
        media->source_sample_rate = frame->sample_rate;
        media->source_sample_format = frame->format;
    }
    if (media->audio_converter) {
        if (!media->audio_convert_buffer) {
            return -1;
        }
        uint8_t *out = media->audio_convert_buffer.get();
        const int32_t room = std::min(kAudioBufferFrames, media->audio_convert_size / 2 / 2);
        const int frames = swr_convert(media->audio_converter.get(), &out, room,
                                       const_cast<const uint8_t **>(frame->extended_data),
                                       frame->nb_samples);
        if (frames <= 0) {
            return 0;
        }
        const int32_t bytes = frames * kDeviceFrameBytes;
        std::memcpy(is->audio_buffer, out, static_cast<size_t>(bytes));
        return bytes;
    }
    // Without a converter only the device format itself is taken, as it is,
    // never past the buffer's end.
    if (!IsDeviceFormat(channels, frame->sample_rate, frame->format) || frame->data[0] == nullptr) {
        return -1;
    }
    const int32_t frames = std::min(frame->nb_samples, kAudioBufferFrames);
    const int32_t bytes = frames * kDeviceFrameBytes;
    std::memcpy(is->audio_buffer, frame->data[0], static_cast<size_t>(bytes));
    return bytes;
}

namespace {

// Runs the chunk through the tempo processor while the speed is not 1.0; the
// new chunk length, 0 when the processor has nothing to give back yet.
int32_t ApplyTempo(MediaCtx *media, int32_t length) {
    if (media->speed_changed.load() != 0) {
        media->tempo_processor = CreateTempoProcessor(TempoPercent(media->speed.load()));
        media->tempo_fed_frames = 0;
        media->tempo_received_frames = 0;
        if (media->tempo_processor) {
            media->tempo_processor->setChannels(2);
            media->tempo_processor->setSampleRate(kDeviceSampleRate);
        }
        media->speed_changed = 0;
    }
    soundtouch::SoundTouch *tempo = media->tempo_processor.get();
    if (tempo == nullptr) {
        return length;
    }
    if (!media->tempo_samples) {
        media->tempo_samples.reset(new (std::nothrow) float[kTempoSampleCount]);
        if (!media->tempo_samples) {
            return length;
        }
    }
    float *samples = media->tempo_samples.get();
    auto *pcm = reinterpret_cast<int16_t *>(media->stream->audio_buffer);
    const int32_t frames = length / kDeviceFrameBytes;
    for (int32_t i = 0; i < frames * 2; ++i) {
        samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
    }
    tempo->putSamples(samples, static_cast<unsigned>(frames));
    const unsigned got = tempo->receiveSamples(samples, kTempoReceiveFrames);
    // What the processor holds back: its input less what its output stands for.
    media->tempo_fed_frames += frames;
    media->tempo_received_frames += got;
    const double rate = 1.0 + TempoPercent(media->speed.load()) / 100.0;
    const double held = static_cast<double>(media->tempo_fed_frames) -
                        static_cast<double>(media->tempo_received_frames) * rate;
    media->tempo_held_seconds = std::max(held, 0.0) / kDeviceSampleRate;
    for (unsigned i = 0; i < got * 2; ++i) {
        const float scaled = std::nearbyint(samples[i] * 32768.0f);
        pcm[i] = static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
    }
    return static_cast<int32_t>(got) * kDeviceFrameBytes;
}

// Advances the audio clock past a ready chunk of the given length (converted:
// its length before the tempo processor) and records the clock at the end of
// the audio produced.
void AdvanceClock(MediaCtx *media, const AVFrame *frame, int32_t length, int32_t converted) {
    StreamState *is = media->stream.get();
    const double speed = media->speed.load();
    const double delay = static_cast<double>(media->audio_delay.load()) / 1000000.0;
    const int64_t stamp = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->pkt_dts;
    const bool stamped = stamp != AV_NOPTS_VALUE && is->audio_stream != nullptr;
    const double timestamp = stamped ? static_cast<double>(stamp) * av_q2d(is->audio_stream->time_base) : 0.0;
    const double clock = NextAudioClock(is->audio_clock.load(), stamped, timestamp, length, speed, delay);
    is->audio_clock = clock;
    // A stamped clock marks the chunk's first sample, an unstamped one its end.
    const double end = stamped && timestamp >= 0.0 && speed > 0.0 ? clock + ChunkSeconds(converted) / speed : clock;
    media->produced_audio_clock = end;
    NoteAudioProduced(media);

    if (media->first_audio_timestamp.load() == 0.0) {
        media->first_audio_timestamp = is->seek_target.load() > 0.0 ? kSeekFirstAudioTimestamp : clock;
    }
    if (media->audio_frame_duration.load() == 0.0 &&
        clock - media->previous_audio_clock < kFrameDurationMeasureLimit) {
        media->audio_frame_duration = clock - media->previous_audio_clock;
    }
}

// Push mode: holds the decode step to real time, and lets a late-starting
// audio wait for the video with silence.
void PaceAgainstWallClock(MediaCtx *media) {
    StreamState *is = media->stream.get();
    media->previous_audio_clock = is->audio_clock.load();
    double elapsed = 0.0;
    if (media->pacing_wall_time != 0.0) {
        elapsed = (static_cast<double>(av_gettime()) - media->pacing_wall_time) / 1000000.0;
    }

    if (media->media_kind.load() == kMediaAudioVideo &&
        media->first_audio_timestamp.load() > kLateStartSeconds &&
        media->late_start_audio_armed.load() != 0) {
        if (!media->silence_buffer) {
            media->silence_buffer.reset(static_cast<uint8_t *>(av_mallocz(kSilenceBytes)));
        }
        media->audio_waited_for_video = 0;
        media->audio_decoding_enabled = 0;
        media->late_start_audio_armed = 0;
        while (!Stopped(media)) {
            const AudioSinkCallback sink = media->audio_sink.load();
            if (sink != nullptr && media->silence_buffer) {
                sink(media->silence_buffer.get(), kLateStartSilenceBytes, media->callback_user.load());
            }
            if (is->video_clock.load() - is->audio_clock.load() >= kLateStartTolerance) {
                media->audio_waited_for_video = 1;
                break;
            }
            PlatformSleepMs(20);
        }
        media->pacing_target = is->audio_clock.load();
    }

    media->audio_decoding_enabled = 1;
    media->previous_audio_clock = is->audio_clock.load();
    if (is->seeking.load() == 0) {
        media->published_audio_clock = is->audio_clock.load();
    }
    media->pacing_target += elapsed;
    if (media->resumed.load() != 0) {
        media->resumed = 0;
        media->pacing_target -= media->pause_time.load();
    }
    if (media->clock_rebase.load() != 0) {
        media->clock_rebase = 0;
        media->pacing_target = is->audio_clock.load();
    }
    media->pacing_wall_time = static_cast<double>(av_gettime());
    if (media->pacing_target - is->audio_clock.load() <= 0.0) {
        const auto micros = static_cast<int32_t>(media->audio_frame_duration.load() * 1000000.0);
        PlatformSleepMs(micros / 1000);
    }
}

void ReportFirstAudio(MediaCtx *media) {
    if (media->first_audio_reported.exchange(1) != 0) {
        return;
    }
    const StatusCallback callback = media->status_callback.load();
    if (callback != nullptr) {
        callback(QUORVEL_STATUS_FIRST_AUDIO, nullptr, media->status_user.load());
    }
}

// The finishing steps of a ready chunk; returns its length.
int32_t FinishChunk(MediaCtx *media, const AVFrame *frame, int32_t length, int32_t converted) {
    media->chunk_length = length;
    AdvanceClock(media, frame, length, converted);
    if (media->device_mode.load() == 0) {
        PaceAgainstWallClock(media);
    }
    ReportFirstAudio(media);
    return length;
}

// Media time in microseconds from the start of the media of a decoded frame's
// first sample; kUnknownChunkTime without a timestamp.
int64_t ChunkMediaTime(const MediaCtx *media, const AVFrame *frame) {
    const StreamState *is = media->stream.get();
    const int64_t stamp = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->pkt_dts;
    if (stamp == AV_NOPTS_VALUE || is->audio_stream == nullptr) {
        return kUnknownChunkTime;
    }
    const double seconds = static_cast<double>(stamp) * av_q2d(is->audio_stream->time_base) -
                           std::max(media->start_time.load(), 0.0);
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12) {
        return kUnknownChunkTime;
    }
    return static_cast<int64_t>(std::llround(seconds * 1000000.0));
}

// Takes the next packet of the audio queue into the current packet. False
// when none is queued (the step returns 0): the step never waits for packets,
// since in device mode it runs inside the device's callback, and every host
// call that takes the device's lock would wait with it (for ever when the
// reader has left without marking the end of the input).
bool FetchAudioPacket(MediaCtx *media) {
    StreamState *is = media->stream.get();
    AVPacket *packet = is->audio_packet.get();
    av_packet_unref(packet);
    while (!Stopped(media)) {
        if (PacketQueueGet(&is->audio_queue, packet) <= 0) {
            return false;
        }
        if (IsFlushMarker(media, packet)) {
            if (media->audio_decoder) {
                avcodec_flush_buffers(media->audio_decoder.get());
            }
            av_packet_unref(packet);
            continue;
        }
        is->audio_packet_pending = true;
        return true;
    }
    return false;
}

// True when the step hands out nothing now: stopped, paused, or a stop or a
// source time-out under way.
bool NoAudioWanted(const MediaCtx *media) {
    const int32_t status = media->status.load();
    return status == kStatusStopped || status == kStatusPaused || media->abort_request.load() != kAbortNone;
}

}  // namespace

double NextAudioClock(double clock, bool stamped, double timestamp, int32_t length, double speed,
                      double delay) {
    if (!stamped) {
        return (ChunkSeconds(length) + speed * clock) / speed;
    }
    if (timestamp >= 0.0) {
        return timestamp / speed + delay;
    }
    return clock + ChunkSeconds(length) / speed;
}

int32_t TempoPercent(double speed) {
    const double percent = speed < 1.0 ? speed * 100.0 - 100.0 : (speed - 1.0) * 100.0;
    return static_cast<int32_t>(std::trunc(static_cast<float>(percent)));
}

std::unique_ptr<soundtouch::SoundTouch> CreateTempoProcessor(int32_t percent) {
    std::unique_ptr<soundtouch::SoundTouch> tempo(new (std::nothrow) soundtouch::SoundTouch);
    if (!tempo) {
        return nullptr;
    }
    tempo->setRateChange(static_cast<double>(percent));
    tempo->setPitchSemiTones(0);
    tempo->setSetting(SETTING_USE_QUICKSEEK, 0);
    tempo->setSetting(SETTING_USE_AA_FILTER, 1);
    return tempo;
}

int32_t DecodeAudioChunk(MediaCtx *media) {
    if (media == nullptr || !media->stream) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(media->audio_decode_mutex);
    StreamState *is = media->stream.get();
    if (NoAudioWanted(media) || !is->audio_packet || !media->audio_frame) {
        return 0;
    }
    AVFrame *frame = media->audio_frame.get();
    while (!NoAudioWanted(media)) {
        AVCodecContext *decoder = media->audio_decoder.get();
        if (decoder != nullptr && avcodec_receive_frame(decoder, frame) == 0) {
            int32_t length = ConvertAudioFrame(media, frame);
            if (length < 0) {
                av_frame_unref(frame);
                return 0;
            }
            if (length > 0 && media->volume.load() != 1.0) {
                ApplyVolume(reinterpret_cast<int16_t *>(is->audio_buffer), length / 2, media->volume.load());
            }
            // An attached external audio track replaces the samples before the
            // tempo processor, so that it keeps time with the picture at any speed.
            SubstituteExternalTrackAt(media, length, ChunkMediaTime(media, frame));
            const int32_t converted = length;
            if (length > 0 && media->speed.load() != 1.0) {
                length = ApplyTempo(media, length);
            } else {
                media->tempo_held_seconds = 0.0;
            }
            if (length > 0) {
                length = FinishChunk(media, frame, length, converted);
                av_frame_unref(frame);
                return length;
            }
            av_frame_unref(frame);
            continue;
        }
        if (is->audio_packet_pending) {
            if (!FollowAudioStreamRequest(media)) {
                return 0;
            }
            if (Stopped(media)) {
                break;
            }
            is->audio_packet_pending = false;
            decoder = media->audio_decoder.get();
            if (decoder == nullptr || avcodec_send_packet(decoder, is->audio_packet.get()) < 0) {
                // A packet the decoder refuses is dropped; the next one is tried.
                av_packet_unref(is->audio_packet.get());
            }
            continue;
        }
        if (!FetchAudioPacket(media)) {
            return 0;
        }
    }
    return 0;
}

int AudioPumpThread(MediaCtx *media) {
    if (media->device_mode.load() != 0) {
        media->audio_pump_ended.store(1, std::memory_order_release);
        return 0;
    }
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    while (!Stopped(media)) {
        if (media->status.load() == kStatusPaused) {
            PlatformSleepMs(5);
            continue;
        }
        const int32_t length = DecodeAudioChunk(media);
        const AudioSinkCallback sink = media->audio_sink.load();
        if (length > 0 && sink != nullptr) {
            sink(media->stream->audio_buffer, length, media->callback_user.load());
        } else if (length <= 0) {
            // Nothing to hand on now (end of input, seek under way): no spinning.
            PlatformSleepMs(5);
        }
    }
    media->audio_pump_ended.store(1, std::memory_order_release);
    return 0;
}
