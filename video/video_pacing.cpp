// VideoSynchronousThread and its pacing step.
#include "video/video_pacing.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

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

bool Stopped(const MediaCtx *media) { return media->status.load() == kStatusStopped; }

// Sleeps in short slices so that a stop is not held up by a long hold.
void SleepUnlessStopped(const MediaCtx *media, int32_t milliseconds) {
    if (milliseconds <= 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || Stopped(media)) {
            return;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(10)));
    }
}

bool SlotFilled(StreamState *is) {
    std::lock_guard<std::mutex> lock(is->picture_slot.mutex);
    return is->picture_slot.count > 0;
}

}  // namespace

PacingDecision DecidePacingDelay(const PacingInputs &in) {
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
    PacingInputs in;
    in.published_video_clock = media->published_video_clock.load();
    in.video_clock = is->video_clock.load();
    in.audio_clock = is->audio_clock.load();
    in.first_video_clock = media->first_video_clock.load();
    in.first_audio_timestamp = media->first_audio_timestamp.load();
    in.frame_duration = media->frame_duration;
    in.media_kind = media->media_kind.load();
    in.network_source = media->network_source.load() != 0;
    in.seek_active = is->seeking.load() != 0 || is->seek_request.load() != 0;

    const PacingDecision decision = DecidePacingDelay(in);
    if (decision.sleep) {
        SleepUnlessStopped(media, DelayMilliseconds(decision.delay));
    }
    if (decision.release) {
        ReleasePictureSlot(media);
    }
}

int VideoSynchronousThread(MediaCtx *media) {
    if (media == nullptr) {
        return 0;
    }
    // A paused player's pictures wait for the resume: it looks less often.
    constexpr int kPlayingStepMs = 2;
    constexpr int kPausedStepMs = 10;
    while (!Stopped(media)) {
        VideoSyncStep(media);
        PlatformSleepMs(media->status.load() == kStatusPaused ? kPausedStepMs : kPlayingStepMs);
    }
    media->pacing_ended.store(1, std::memory_order_release);
    TraceText("VideoSynchronousThread End");
    return 0;
}
