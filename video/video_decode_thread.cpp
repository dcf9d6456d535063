// VideoDecodeThread: decoding, stamping and delivery of the video pictures.
#include "video/video_decode_thread.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/time.h>
}

#include "core/packet_queue.h"
#include "platform/clock.h"
#include "platform/trace.h"
#include "video/picture_slot.h"
#include "video/video_clock.h"
#include "video/video_filter.h"

namespace {

constexpr int kIdleSleepMs = 5;
constexpr int kPausedSleepMs = 10;
constexpr int kAlignSleepMs = 20;
constexpr double kLateStartClock = 10.0;
constexpr double kAudioCatchUp = -0.08;
constexpr double kSeekFirstClock = 0.04;
// A live source has nothing buffered ahead: its video queue runs empty between
// pictures all the time. It is buffering only once nothing of its video has
// come for this long.
constexpr double kLiveStallSeconds = 0.5;

bool Stopped(const MediaCtx *media) { return media->status.load() == kStatusStopped; }

// The timestamps of the last decoded picture and its packet, kept for a
// paused re-show (the frame's own pts is overwritten by the stamping).
struct PictureTimes {
    int64_t frame_pts = AV_NOPTS_VALUE;
    int64_t frame_dts = AV_NOPTS_VALUE;
    int64_t packet_pts = AV_NOPTS_VALUE;
};

class VideoDecoder {
public:
    explicit VideoDecoder(MediaCtx *media) : media_(media), is_(media->stream.get()) {}

    bool Allocate() {
        decoded_.reset(av_frame_alloc());
        received_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        return decoded_ && received_ && packet_;
    }

    void Run() {
        while (!Stopped(media_)) {
            if (media_->end_of_input.load(std::memory_order_acquire) != 0 &&
                is_->video_queue.count.load() == 0) {
                Drain();
                break;
            }
            if (media_->status.load() == kStatusPaused) {
                empty_since_ = -1.0;
                RunPaused();
                continue;
            }
            if (media_->buffering.load() != 0) {
                Idle();
                continue;
            }
            if (!TakePacket()) {
                NoPacket();
                continue;
            }
            empty_since_ = -1.0;
            if (IsFlushMarker(media_, packet_.get())) {
                {
                    std::lock_guard<std::mutex> lock(media_->decode_mutex);
                    if (media_->video_decoder) {
                        avcodec_flush_buffers(media_->video_decoder.get());
                    }
                }
                // The marker owns nothing; blank the copy without freeing.
                packet_->data = nullptr;
                packet_->size = 0;
                is_->video_decoder_idle = 1;
                continue;
            }
            ReportPacket();
            DecodePacket();
            av_packet_unref(packet_.get());
        }
    }

private:
    void Idle() {
        is_->video_decoder_idle = 1;
        PlatformSleepMs(kIdleSleepMs);
    }

    void RunPaused() {
        if (media_->rebuild_filter.load() != 0) {
            ShowAgainWhilePaused();
            return;
        }
        if (media_->refresh_picture.load() != 0) {
            media_->refresh_picture = 0;
            if (media_->kept_picture) {
                std::lock_guard<std::mutex> lock(media_->presentation_mutex);
                QueuePicture(media_, is_, media_->kept_picture.get(), is_->video_clock.load());
            }
            return;
        }
        is_->video_decoder_idle = 1;
        PlatformSleepMs(kPausedSleepMs);
    }

    bool TakePacket() {
        if (is_->video_queue.initialised.load(std::memory_order_acquire) < 1) {
            return false;
        }
        return PacketQueueGet(&is_->video_queue, packet_.get()) > 0;
    }

    // A network source whose queue ran dry starts buffering (reported once
    // until the demux thread clears the flag); a live source only once it
    // has stalled.
    void NoPacket() {
        if (media_->network_source.load() != 0 && RanDry() && media_->buffering.exchange(1) == 0) {
            StatusCallback callback = media_->status_callback.load();
            if (callback != nullptr) {
                callback(QUORVEL_STATUS_BUFFERING, nullptr, media_->status_user.load());
            }
        }
        Idle();
    }

    // Whether the empty video queue means the source ran dry: at once for a
    // source read ahead, after kLiveStallSeconds without video for a live one.
    bool RanDry() {
        if (media_->live_source.load() == 0) {
            return true;
        }
        const double now = static_cast<double>(av_gettime_relative()) / 1000000.0;
        if (empty_since_ < 0.0) {
            empty_since_ = now;
        }
        return now - std::max(empty_since_, media_->live_video_read_at.load()) >= kLiveStallSeconds;
    }

    void ReportPacket() {
        StatusCallback callback = media_->status_callback.load();
        if (callback == nullptr || is_->video_stream == nullptr) {
            return;
        }
        VideoPacketInfo info = MakeVideoPacketInfo(packet_.get(), is_->video_stream->time_base);
        callback(QUORVEL_STATUS_VIDEO_PACKET, &info, media_->status_user.load());
    }

    // Receives the next picture under the decode mutex; false when none came
    // out or a seek is being carried out.
    bool ReceivePicture() {
        std::lock_guard<std::mutex> lock(media_->decode_mutex);
        if (is_->seeking.load() != 0 || !media_->video_decoder) {
            return false;
        }
        if (avcodec_receive_frame(media_->video_decoder.get(), received_.get()) < 0) {
            return false;
        }
        av_frame_unref(decoded_.get());
        av_frame_move_ref(decoded_.get(), received_.get());
        have_picture_ = true;
        return true;
    }

    void DecodePacket() {
        is_->video_decoder_idle = 0;
        {
            std::lock_guard<std::mutex> lock(media_->decode_mutex);
            if (is_->seeking.load() != 0 || !media_->video_decoder) {
                return;
            }
            int sent = avcodec_send_packet(media_->video_decoder.get(), packet_.get());
            if (sent == AVERROR_EOF) {
                // The drain of an earlier end of the input is over.
                avcodec_flush_buffers(media_->video_decoder.get());
                sent = avcodec_send_packet(media_->video_decoder.get(), packet_.get());
            }
            if (sent < 0) {
                return;
            }
        }
        // Every picture of one packet is shown with the same video clock.
        bool stamped = false;
        double clock = 0.0;
        while (!Stopped(media_) && ReceivePicture()) {
            if (is_->seeking.load() != 0) {
                return;
            }
            PictureTimes times;
            times.frame_pts = decoded_->pts;
            times.frame_dts = decoded_->pkt_dts;
            times.packet_pts = packet_->pts;
            times_ = times;
            if (!stamped) {
                stamped = true;
                Show(decoded_.get(), times);
                clock = is_->video_clock.load();
            } else {
                StampAndDeliver(decoded_.get(), clock);
            }
        }
    }

    // At the end of the input the decoder still holds the pictures it had
    // delayed; they are shown before the thread ends.
    void Drain() {
        {
            std::lock_guard<std::mutex> lock(media_->decode_mutex);
            if (is_->seeking.load() != 0 || !media_->video_decoder) {
                return;
            }
            // A seek that met the end of the input may have begun the drain.
            const int sent = avcodec_send_packet(media_->video_decoder.get(), nullptr);
            if (sent < 0 && sent != AVERROR_EOF) {
                return;
            }
        }
        is_->video_decoder_idle = 0;
        while (!Stopped(media_) && ReceivePicture()) {
            PictureTimes times;
            times.frame_pts = decoded_->pts;
            times.frame_dts = decoded_->pkt_dts;
            times_ = times;
            Show(decoded_.get(), times);
        }
        is_->video_decoder_idle = 1;
    }

    // The last picture again through rebuilt filters, while paused: the one
    // a seek showed when it came after this thread's own. Chosen and
    // delivered under the presentation lock, so that a seek's picture shown
    // meanwhile is never covered by an older one.
    void ShowAgainWhilePaused() {
        RebuildVideoFilter(media_);
        std::lock_guard<std::mutex> lock(media_->presentation_mutex);
        if (media_->seek_picture_waiting.load() != 0 && media_->seek_picture) {
            av_frame_unref(decoded_.get());
            av_frame_move_ref(decoded_.get(), media_->seek_picture.get());
            media_->seek_picture_waiting = 0;
            PictureTimes times;
            times.frame_pts = decoded_->pts;
            times.frame_dts = decoded_->pkt_dts;
            times_ = times;
            have_picture_ = true;
        }
        if (!have_picture_) {
            return;
        }
        const double clock = ClockOf(times_);
        is_->video_clock = clock;
        Deliver(decoded_.get(), clock);
    }

    double ClockOf(const PictureTimes &times) const {
        AVRational time_base = is_->video_stream != nullptr ? is_->video_stream->time_base
                                                            : AVRational{1, 1000000};
        return VideoClockOf(times.frame_pts, times.frame_dts, times.packet_pts, time_base,
                            is_->video_clock.load(), media_->frame_rate, media_->speed.load());
    }

    // Rebuild when asked, stamp the video clock, align a late start, deliver.
    void Show(AVFrame *picture, const PictureTimes &times) {
        // The picture a seek while stopped showed comes again first.
        const int64_t shown = media_->seek_shown_picture.exchange(AV_NOPTS_VALUE);
        if (shown != AV_NOPTS_VALUE && picture->best_effort_timestamp == shown) {
            return;
        }
        if (media_->seek_picture_waiting.load() != 0) {
            // A newer picture than the seek's is shown.
            std::lock_guard<std::mutex> lock(media_->presentation_mutex);
            media_->seek_picture_waiting = 0;
            if (media_->seek_picture) {
                av_frame_unref(media_->seek_picture.get());
            }
        }
        if (media_->rebuild_filter.load() != 0) {
            RebuildVideoFilter(media_);
        }
        const double clock = ClockOf(times);
        is_->video_clock = clock;
        if (media_->first_video_clock.load() == 0.0) {
            media_->first_video_clock =
                is_->seek_target.load() > 0.0 ? kSeekFirstClock : clock;
        }
        AlignLateStart(clock);
        StampAndDeliver(picture, clock);
    }

    // A source that starts late (first picture past 10 s) holds its first
    // picture until the audio has caught up with it.
    void AlignLateStart(double clock) {
        if (media_->media_kind.load() != kMediaAudioVideo ||
            media_->first_video_clock.load() <= kLateStartClock ||
            media_->late_start_video_armed.load() == 0) {
            return;
        }
        media_->audio_waited_for_video = 0;
        media_->audio_decoding_enabled = 1;
        media_->late_start_video_armed = 0;
        while (!Stopped(media_)) {
            if (is_->audio_clock.load() - clock >= kAudioCatchUp) {
                media_->audio_waited_for_video = 1;
                break;
            }
            PlatformSleepMs(kAlignSleepMs);
        }
    }

    void StampAndDeliver(AVFrame *picture, double clock) {
        std::lock_guard<std::mutex> lock(media_->presentation_mutex);
        Deliver(picture, clock);
    }

    // Under the presentation lock.
    void Deliver(AVFrame *picture, double clock) {
        picture->pts = static_cast<int64_t>(clock * 1000000.0);
        if (!media_->filter_graph) {
            QueuePicture(media_, is_, picture, clock);
            return;
        }
        FilterVideoPicture(media_, picture, [this, clock](AVFrame *filtered) {
            QueuePicture(media_, is_, filtered, clock);
        });
    }

    MediaCtx *media_;
    StreamState *is_;
    FrameHolder decoded_;    // the last decoded picture
    FrameHolder received_;
    PacketHolder packet_;
    PictureTimes times_;
    bool have_picture_ = false;
    double empty_since_ = -1.0;   // monotonic seconds since the queue is empty; below 0: it is not
};

}  // namespace

VideoPacketInfo MakeVideoPacketInfo(const AVPacket *packet, AVRational time_base) {
    const AVRational micro{1, 1000000};
    VideoPacketInfo info{};
    info.nSize = packet->size;
    info.pData = packet->data;
    info.nPts = packet->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                              : av_rescale_q(packet->pts, time_base, micro);
    info.nDts = packet->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                              : av_rescale_q(packet->dts, time_base, micro);
    info.bKeyFrame = (packet->flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0;
    return info;
}

int VideoDecodeThread(MediaCtx *media) {
    if (media == nullptr || !media->stream) {
        return 0;
    }
    {
        VideoDecoder decoder(media);
        if (decoder.Allocate() && !Stopped(media)) {
            decoder.Run();
        }
    }
    media->video_decode_ended.store(1, std::memory_order_release);
    TraceText("VideoDecodeThread End");
    return 0;
}
