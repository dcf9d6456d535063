// The heard clock: published by the audio thread, read by the video pacing.
#include "core/heard_clock.h"

#include <algorithm>
#include <mutex>

#include "core/device_format.h"
#include "core/media_ctx.h"

extern "C" {
#include <libavutil/time.h>
}

double HeardClockWallTime() { return static_cast<double>(av_gettime_relative()) / 1000000.0; }

double DeviceAudioSeconds(int64_t bytes) {
    return static_cast<double>(bytes / kDeviceFrameBytes) / kDeviceSampleRate;
}

double HeardClockOf(const AudioQueueState &queue) {
    const int64_t queued = static_cast<int64_t>(std::max(queue.device_hold_bytes, 0)) +
                           std::max(queue.device_bytes, 0) + std::max(queue.leftover_bytes, 0);
    const double speed = queue.speed > 0.0 ? queue.speed : 1.0;
    return queue.produced_clock - DeviceAudioSeconds(queued) - std::max(queue.tempo_held_seconds, 0.0) / speed;
}

double CarryHeardClock(double sample_clock, double sample_wall, double run_limit, double now) {
    const double ran = std::clamp(now - sample_wall, 0.0, std::max(run_limit, 0.0));
    return sample_clock + ran;
}

void PublishHeardClock(MediaCtx *media, const AudioQueueState &queue, double now) {
    StreamState *is = media->stream.get();
    if (is == nullptr || is->seek_request.load() != 0 || is->seeking.load() != 0) {
        return;
    }
    const double heard = HeardClockOf(queue);
    std::lock_guard<std::mutex> lock(media->heard_clock.mutex);
    if (media->heard_clock.await_chunk) {
        return;
    }
    media->heard_clock.valid = true;
    media->heard_clock.clock = heard;
    media->heard_clock.wall = now;
    media->heard_clock.run_limit = std::max(queue.produced_clock - heard, 0.0);
}

bool ReadHeardClock(MediaCtx *media, double now, double max_age, double *clock) {
    std::lock_guard<std::mutex> lock(media->heard_clock.mutex);
    const HeardClockSample &sample = media->heard_clock;
    if (!sample.valid || now - sample.wall > max_age) {
        return false;
    }
    *clock = CarryHeardClock(sample.clock, sample.wall, sample.run_limit, now);
    return true;
}

bool LatestHeardSample(MediaCtx *media, double *clock, double *wall) {
    std::lock_guard<std::mutex> lock(media->heard_clock.mutex);
    const HeardClockSample &sample = media->heard_clock;
    if (!sample.valid) {
        return false;
    }
    *clock = sample.clock;
    *wall = sample.wall;
    return true;
}

void ResetHeardClock(MediaCtx *media) {
    std::lock_guard<std::mutex> lock(media->heard_clock.mutex);
    media->heard_clock.valid = false;
    media->heard_clock.await_chunk = true;
}

void NoteAudioProduced(MediaCtx *media) {
    std::lock_guard<std::mutex> lock(media->heard_clock.mutex);
    media->heard_clock.await_chunk = false;
}
