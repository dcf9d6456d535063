// QueuePicture and the release of the picture slot.
#include "video/picture_slot.h"

#include <algorithm>
#include <chrono>

#include "core/error_code.h"
#include "video/picture_convert.h"

namespace {

bool Stopped(const MediaCtx *media) { return media->status.load() == kStatusStopped; }

// Smoothing of the measured hand-over time, and its most.
constexpr double kHandoverWeight = 0.125;
constexpr double kHandoverLimit = 0.05;

}  // namespace

ErrorCode QueuePicture(MediaCtx *media, StreamState *is, AVFrame *picture, double pts) {
    if (media == nullptr || is == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    if (Stopped(media)) {
        return 0;
    }
    bool dropped = false;
    {
        // The stop does not signal the condition, so the wait re-checks the
        // status every few milliseconds. While it waits the pacing thread
        // sees the picture's time and either frees the slot when it is due
        // or has it dropped when it is too late to be shown.
        PictureSlot &slot = is->picture_slot;
        std::unique_lock<std::mutex> lock(slot.mutex);
        slot.next_waiting = true;
        slot.next_clock = pts;
        slot.drop_next = false;
        while (slot.count >= 1 && !Stopped(media) && !slot.drop_next) {
            slot.condition.wait_for(lock, std::chrono::milliseconds(5));
        }
        dropped = slot.drop_next;
        slot.next_waiting = false;
        slot.drop_next = false;
    }
    if (Stopped(media) || dropped) {
        return 0;
    }
    const auto handover_start = std::chrono::steady_clock::now();
    const int32_t mode = media->frame_mode.load();
    if (mode != kFrameModeYuv && mode != kFrameModeBgra) {
        return QV_ERROR(kKindInvalid);
    }
    const ErrorCode converted = ConvertPictureForMode(media, picture);
    if (converted != 0) {
        return converted;
    }
    if (media->first_picture_reported.exchange(1) == 0) {
        StatusCallback callback = media->status_callback.load();
        if (callback != nullptr) {
            callback(QUORVEL_STATUS_FIRST_PICTURE, nullptr, media->status_user.load());
        }
    }
    media->published_video_clock = pts;
    // The pacing releases the slot this much ahead of the next picture's time.
    const auto handed_over = std::chrono::steady_clock::now();
    media->handed_over_at = std::chrono::duration<double>(handed_over.time_since_epoch()).count();
    const double handover = std::chrono::duration<double>(handed_over - handover_start).count();
    const double smoothed = media->handover_seconds.load();
    media->handover_seconds = std::min(smoothed + (handover - smoothed) * kHandoverWeight, kHandoverLimit);
    std::lock_guard<std::mutex> lock(is->picture_slot.mutex);
    ++is->picture_slot.count;
    return 0;
}

void ReleasePictureSlot(MediaCtx *media) {
    StreamState *is = media->stream.get();
    {
        std::lock_guard<std::mutex> lock(is->picture_slot.mutex);
        // A reset may have emptied the slot meanwhile; it never goes below 0.
        if (is->picture_slot.count > 0) {
            --is->picture_slot.count;
        }
        is->picture_slot.condition.notify_one();
    }
    media->released_picture_count.fetch_add(1);
}

void NotePicturePresented(MediaCtx *media) {
    if (media == nullptr) {
        return;
    }
    const double handed = media->handed_over_at.exchange(0.0);
    if (handed <= 0.0) {
        return;   // presented again without a new picture
    }
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const double latency = std::clamp(now - handed, 0.0, kHandoverLimit);
    const double smoothed = media->present_seconds.load();
    media->present_seconds = smoothed + (latency - smoothed) * kHandoverWeight;
}

void WakePictureSlot(MediaCtx *media) {
    StreamState *is = media->stream.get();
    std::lock_guard<std::mutex> lock(is->picture_slot.mutex);
    is->picture_slot.condition.notify_all();
}
