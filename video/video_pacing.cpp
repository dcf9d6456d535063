// VideoSynchronousThread and its pacing step.
#include "video/video_pacing.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "core/heard_clock.h"
#include "platform/clock.h"
#include "platform/trace.h"
#include "video/picture_slot.h"

namespace {

constexpr double kLocalThreshold = 0.5;
constexpr double kNetworkThreshold = 2.0;
constexpr double kJumpDistance = 0.5;
constexpr double kNetworkLead = 0.5;
constexpr double kLateHold = 0.01;
constexpr double kHoldCap = 2.0;
constexpr int32_t kAudioStartWaitMs = 10;
// Heard-clock pacing: the longest sleep before a new look, the look while no
// next picture waits, and the frame duration assumed when the source has none.
constexpr double kLookSlice = 0.01;
constexpr double kEmptyLook = 0.001;
constexpr double kDefaultFrameDuration = 0.04;
// A heard clock older than this means the sound has stopped coming out.
constexpr double kHeardClockMaxAge = 0.25;

bool Stopped(const MediaCtx *media) { return media->status.load() == kStatusStopped; }

bool SlotFilled(StreamState *is) {
    std::lock_guard<std::mutex> lock(is->picture_slot.mutex);
    return is->picture_slot.count > 0;
}

// Sleeps to the microsecond, in short slices so that a stop is not held up.
void SleepPreciselyUnlessStopped(const MediaCtx *media, double seconds) {
    if (!(seconds > 0.0)) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<int64_t>(std::min(seconds, 3600.0) * 1e6));
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || Stopped(media)) {
            return;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(10)));
    }
}

// The same to the millisecond.
void SleepUnlessStopped(const MediaCtx *media, int32_t milliseconds) {
    SleepPreciselyUnlessStopped(media, milliseconds / 1000.0);
}

// True when the media's sound has run out while its pictures go on: the
// audio clock has not moved for a while during play and no audio waits to be
// decoded or played (for a network source only at the end of its input,
// since it may merely be buffering).
bool AudioEnded(MediaCtx *media, double now) {
    StreamState *is = media->stream.get();
    const double clock = is->audio_clock.load();
    if (clock != media->pacing_audio_clock_seen || media->status.load() != kStatusPlaying) {
        media->pacing_audio_clock_seen = clock;
        media->pacing_audio_clock_since = now;
        return false;
    }
    if (clock <= 0.0 || now - media->pacing_audio_clock_since < kHeardClockMaxAge) {
        return false;
    }
    if (is->audio_queue.count.load() > 0 || media->leftover_length.load() > 0) {
        return false;
    }
    return media->network_source.load() == 0 || media->end_of_input.load() != 0;
}

// Gathers what one pacing decision looks at.
PacingInputs ReadPacingInputs(MediaCtx *media) {
    StreamState *is = media->stream.get();
    PacingInputs in;
    in.published_video_clock = media->published_video_clock.load();
    in.video_clock = is->video_clock.load();
    in.audio_clock = is->audio_clock.load();
    in.first_video_clock = media->first_video_clock.load();
    in.first_audio_timestamp = media->first_audio_timestamp.load();
    in.frame_duration = media->frame_duration;
    in.media_kind = media->media_kind.load();
    in.network_source = media->network_source.load() != 0;
    in.live_source = media->live_source.load() != 0;
    in.seek_active = is->seeking.load() != 0 || is->seek_request.load() != 0;
    in.speed = media->speed.load();
    in.paused = media->status.load() == kStatusPaused;
    in.handover = media->handover_seconds.load() + media->present_seconds.load();
    if (in.media_kind == kMediaAudioVideo) {
        if (in.seek_active) {
            // The clocks jump: what was heard before the seek says nothing.
            ResetHeardClock(media);
        } else {
            const double now = HeardClockWallTime();
            in.heard_valid = ReadHeardClock(media, now, kHeardClockMaxAge, &in.heard_clock);
            const bool ended = AudioEnded(media, now);
            in.audio_ended = !in.heard_valid && ended;
            in.consecutive_drops = media->consecutive_drops;
        }
        std::lock_guard<std::mutex> lock(is->picture_slot.mutex);
        in.next_waiting = is->picture_slot.next_waiting && !is->picture_slot.drop_next;
        in.next_clock = is->picture_slot.next_clock;
    }
    return in;
}

// Has the waiting next picture discarded unless another one took its place.
void DropNextPicture(MediaCtx *media, double clock) {
    StreamState *is = media->stream.get();
    {
        std::lock_guard<std::mutex> lock(is->picture_slot.mutex);
        if (!is->picture_slot.next_waiting || is->picture_slot.next_clock != clock) {
            return;
        }
        is->picture_slot.drop_next = true;
        is->picture_slot.condition.notify_all();
    }
    const int32_t dropped = media->dropped_picture_count.fetch_add(1) + 1;
    TraceFormat("VideoSyncStep drop late picture clock:%.3f dropped:%d", clock, dropped);
}

}  // namespace

PacingDecision DecideByHeardClock(const PacingInputs &in) {
    PacingDecision decision;
    decision.precise = true;
    if (in.paused) {
        return decision;   // a picture re-shown while paused goes through at once
    }
    if (!in.next_waiting) {
        // The picture stays on screen until its successor is there.
        decision.release = false;
        decision.sleep = true;
        decision.delay = kEmptyLook;
        return decision;
    }
    const double speed = in.speed > 0.0 ? in.speed : 1.0;
    const double frame = (in.frame_duration > 0.0 ? in.frame_duration : kDefaultFrameDuration) / speed;
    const double early = in.next_clock - in.handover - in.heard_clock;
    const double threshold = in.network_source ? kNetworkThreshold : kLocalThreshold;
    const bool jump = std::fabs(early) > kJumpDistance && in.next_clock > in.first_video_clock &&
                      in.audio_clock > in.first_audio_timestamp;
    if (std::fabs(early) >= threshold && !jump) {
        // Far apart right after a reset: no hold, as without a heard clock.
        if (in.network_source && early > kNetworkLead) {
            decision.sleep = true;
            decision.delay = early;
            decision.precise = false;
        }
        return decision;
    }
    if (early < -frame && in.consecutive_drops < kMostConsecutiveDrops) {
        decision.release = false;
        decision.drop = true;
        return decision;
    }
    if (early > frame / 4.0) {
        decision.release = false;
        decision.look_again = true;
        decision.sleep = true;
        decision.delay = std::min(early, kLookSlice);
        return decision;
    }
    if (early > 0.0) {
        decision.sleep = true;
        decision.delay = early;
    }
    return decision;
}

PacingDecision DecidePacingDelay(const PacingInputs &in) {
    if (in.media_kind == kMediaAudioVideo && !in.seek_active &&
        !(in.video_clock > 0.0 && in.audio_clock <= 0.0)) {
        if (in.audio_ended) {
            PacingDecision decision;
            const double speed = in.speed > 0.0 ? in.speed : 1.0;
            decision.sleep = true;
            decision.precise = true;
            decision.delay = in.frame_duration / speed;
            return decision;
        }
        if (in.heard_valid) {
            return DecideByHeardClock(in);
        }
    }
    PacingDecision decision;
    const double threshold = in.network_source ? kNetworkThreshold : kLocalThreshold;
    double diff = in.published_video_clock - in.audio_clock;
    if (in.published_video_clock > in.video_clock) {
        diff = in.video_clock - in.audio_clock;
    }
    const bool jump = std::fabs(diff) > kJumpDistance &&
                      in.published_video_clock > in.first_video_clock &&
                      in.audio_clock > in.first_audio_timestamp;
    if (in.seek_active) {
        diff = 0.0;
    }
    const double frame = in.frame_duration;
    switch (in.media_kind) {
    case kMediaAudioVideo:
        if (!in.seek_active && in.video_clock > 0.0 && in.audio_clock <= 0.0) {
            decision.release = false;
            decision.sleep = true;
            decision.delay = kAudioStartWaitMs / 1000.0;
            return decision;
        }
        if (std::fabs(diff) < threshold || jump) {
            double delay = frame;
            if (diff <= -frame) {
                delay = kLateHold;
            } else if (diff >= frame) {
                delay = diff - frame;
            }
            if (in.network_source && diff > kNetworkLead) {
                delay = diff;
            }
            decision.sleep = true;
            decision.delay = std::min(delay, kHoldCap);
        } else if (in.network_source && diff > kNetworkLead) {
            decision.sleep = true;
            decision.delay = diff;
        }
        decision.follow_clocks = in.live_source && in.network_source && !in.paused && diff > kNetworkLead;
        break;
    case kMediaVideoOnly:
        decision.sleep = true;
        decision.delay = frame;
        break;
    default:
        break;
    }
    return decision;
}

int32_t DelayMilliseconds(double seconds) {
    const double micro = std::trunc(seconds * 1000000.0);
    int32_t count = 0;
    if (std::isnan(micro)) {
        count = 0;
    } else if (micro >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        count = std::numeric_limits<int32_t>::max();
    } else if (micro <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        count = std::numeric_limits<int32_t>::min();
    } else {
        count = static_cast<int32_t>(micro);
    }
    return count / 1000;
}

void VideoSyncStep(MediaCtx *media) {
    StreamState *is = media->stream.get();
    if (is == nullptr || is->video_stream == nullptr) {
        return;
    }
    if (!SlotFilled(is)) {
        PlatformSleepMs(1);
        return;
    }
    // The end of a hold that follows the clocks, as first decided (monotonic
    // seconds; below 0: none begun).
    double hold_end = -1.0;
    for (;;) {
        const PacingInputs in = ReadPacingInputs(media);
        PacingDecision decision = DecidePacingDelay(in);
        if (decision.drop) {
            ++media->consecutive_drops;
            DropNextPicture(media, in.next_clock);
            return;
        }
        if (decision.follow_clocks && decision.sleep) {
            const double now = HeardClockWallTime();
            if (hold_end < 0.0) {
                hold_end = now + decision.delay;
            }
            const double left = std::min(hold_end, now + decision.delay) - now;
            if (left > kLookSlice && !Stopped(media)) {
                SleepPreciselyUnlessStopped(media, kLookSlice);
                continue;
            }
            decision.delay = left;
            decision.precise = true;
        }
        if (decision.sleep) {
            if (decision.precise) {
                SleepPreciselyUnlessStopped(media, decision.delay);
            } else {
                SleepUnlessStopped(media, DelayMilliseconds(decision.delay));
            }
        }
        if (decision.look_again && !Stopped(media)) {
            continue;
        }
        if (decision.release) {
            media->consecutive_drops = 0;
            ReleasePictureSlot(media);
        }
        return;
    }
}

int VideoSynchronousThread(MediaCtx *media) {
    if (media == nullptr) {
        return 0;
    }
    // A paused player's pictures wait for the resume: it looks less often.
    constexpr int kPlayingStepMs = 2;
    constexpr int kPausedStepMs = 10;
    ResetHeardClock(media);
    media->dropped_picture_count = 0;
    media->consecutive_drops = 0;
    while (!Stopped(media)) {
        VideoSyncStep(media);
        PlatformSleepMs(media->status.load() == kStatusPaused ? kPausedStepMs : kPlayingStepMs);
    }
    media->pacing_ended.store(1, std::memory_order_release);
    TraceText("VideoSynchronousThread End");
    return 0;
}
