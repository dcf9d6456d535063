// The wall clock and the position and duration queries.
#include "core/clocks.h"

#include <cmath>

extern "C" {
#include <libavutil/time.h>
}

#include "core/media_ctx.h"

double WallClockSeconds() {
    return static_cast<double>(av_gettime()) / 1000000.0;
}

int64_t GetPlayPosition(const MediaCtx *media) {
    if (media == nullptr || !media->stream) {
        return 0;
    }
    const StreamState *is = media->stream.get();
    if (is->seek_request.load() != 0) {
        return static_cast<int64_t>(std::trunc(is->seek_target.load())) * 1000000;
    }
    double clock = media->published_video_clock.load();
    const int32_t kind = media->media_kind.load();
    if (kind == kMediaAudioOnly ||
        (kind == kMediaAudioVideo && media->audio_waited_for_video.load() == 0 &&
         media->audio_decoding_enabled.load() != 0)) {
        clock = media->published_audio_clock.load();
    }
    int64_t position = HostTimeOfClock(media, clock);
    // A clock a little past the stated end (the last audio frame, a
    // container that rounds its duration down) still reads as the end.
    const double duration = media->duration.load();
    if (duration > 0.0 && static_cast<double>(position) > duration * 1000000.0) {
        position = static_cast<int64_t>(duration * 1000000.0);
    }
    return position;
}

int64_t HostTimeOfClock(const MediaCtx *media, double clock) {
    const double start = media->start_time.load();
    if (start > 0.0) {
        const double speed = media->speed.load();
        clock -= speed > 0.0 ? start / speed : start;
        if (clock < 0.0) {
            return 0;
        }
    }
    return static_cast<int64_t>(clock * 1000000.0);
}

int64_t GetPlayDuration(const MediaCtx *media) {
    if (media == nullptr || media->duration.load() <= 0.0) {
        return 0;
    }
    const auto micros = static_cast<int64_t>(media->duration.load() * 1000000.0);
    return static_cast<int64_t>(static_cast<double>(micros) / media->speed.load());
}
