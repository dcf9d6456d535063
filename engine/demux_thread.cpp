// ReadPacketThread and the seek it carries out.
#include "engine/demux_thread.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/time.h>
}

#include "common/picture_time.h"
#include "core/clocks.h"
#include "core/error_code.h"
#include "core/packet_queue.h"
#include "engine/engine_stop.h"
#include "engine/worker_threads.h"
#include "platform/clock.h"
#include "platform/trace.h"
#include "source/source_open.h"
#include "source/stream_facts.h"
#include "video/picture_convert.h"
#include "video/video_decode_thread.h"
#include "video/video_filter.h"

namespace {

constexpr int kIdleSleepMs = 10;
constexpr int kAcknowledgePollMs = 5;
// A network source whose reads end more than this short of its announced
// duration (seconds, or that share of the duration when larger) was cut.
constexpr double kEarlyEndTolerance = 1.0;
constexpr double kEarlyEndShare = 0.05;

// A live source keeps no more than this much in its queues (seconds of audio;
// of video, beyond which its queue starts again at the next key frame): what
// is shown stays close to what the source sends now.
constexpr double kLiveAudioQueueSeconds = 0.3;
constexpr double kLiveVideoQueueSeconds = 0.6;

// Bounds of the sound and subtitle packets a seek keeps while it decodes its
// way to the picture at the target.
constexpr size_t kSeekKeptPackets = 2048;
constexpr int64_t kSeekKeptBytes = 8 * 1024 * 1024;

// What the reader keeps of a live source between passes.
struct LiveReading {
    bool wait_for_key = false;   // video is dropped until the next key frame
    bool paused = false;         // the last pass saw the player paused
    double last_packet = 0.0;    // wall clock of the last packet read
};

bool Stopped(const MediaCtx *media) { return media->status.load() == kStatusStopped; }

void SendStatus(MediaCtx *media, int32_t code) {
    const StatusCallback callback = media->status_callback.load();
    if (media->network_source.load() != 0 && callback != nullptr) {
        callback(code, nullptr, media->status_user.load());
    }
}

// Audio frame duration measured from the last chunk when the decoder reported
// no frame size.
void MeasureAudioFrameDuration(MediaCtx *media) {
    if (media->audio_frame_duration.load() == 0.0) {
        media->audio_frame_duration = static_cast<double>(media->chunk_length.load() / 4) / 44100.0;
    }
}

// The clocks after a seek whose picture was decoded, by media kind.
void SetClocksAfterSeek(MediaCtx *media, double target) {
    StreamState *is = media->stream.get();
    const double frame_duration = media->frame_duration;
    switch (media->media_kind.load()) {
    case kMediaAudioVideo: {
        if (frame_duration > 0.0) {
            is->video_clock = (std::trunc(target / frame_duration) + 1.0) * frame_duration;
        }
        MeasureAudioFrameDuration(media);
        const double audio_frame = media->audio_frame_duration.load();
        is->audio_clock = audio_frame > 0.0 ? (target / audio_frame + 1.0) * audio_frame
                                            : is->video_clock.load();
        media->published_video_clock = is->video_clock.load();
        media->clock_rebase = 1;
        media->published_audio_clock = is->audio_clock.load();
        if (media->first_audio_timestamp.load() > is->audio_clock.load()) {
            media->late_start_audio_armed = 1;
        }
        if (media->first_video_clock.load() > is->video_clock.load()) {
            media->late_start_video_armed = 1;
        }
        break;
    }
    case kMediaAudioOnly: {
        MeasureAudioFrameDuration(media);
        // Without a known frame duration the clock stays at the target.
        const double audio_frame = media->audio_frame_duration.load();
        if (audio_frame > 0.0) {
            is->audio_clock = (target / audio_frame + 1.0) * audio_frame;
        }
        media->clock_rebase = 1;
        media->published_audio_clock = is->audio_clock.load();
        break;
    }
    case kMediaVideoOnly:
        if (frame_duration > 0.0) {
            is->video_clock = (std::trunc(target / frame_duration) + 1.0) * frame_duration;
        }
        media->published_video_clock = is->video_clock.load();
        break;
    default:
        break;
    }
}

// Presentation time in seconds of a decoded picture of the video stream, on
// the source's clock: with B-frames the decoding time of the packet it came
// out with is another picture's.
double PictureTime(const MediaCtx *media, const AVFrame *picture) {
    const AVStream *stream = media->stream->video_stream;
    if (stream == nullptr) {
        return 0.0;
    }
    return PictureSeconds(picture, av_q2d(stream->time_base), media->video_picture_delay, 0.0);
}

// How far the reads since the start or the last seek got: the end, in
// seconds of the source's clock, of the furthest audio or video packet.
struct ReadProgress {
    double furthest_end = -1.0;   // below 0: no timed packet yet
};

void NoteReadProgress(const MediaCtx *media, const AVPacket *packet, ReadProgress *progress) {
    const AVFormatContext *format = media->stream->format.get();
    if (packet->stream_index < 0 || static_cast<unsigned>(packet->stream_index) >= format->nb_streams) {
        return;
    }
    const AVStream *stream = format->streams[packet->stream_index];
    const AVMediaType type = stream->codecpar->codec_type;
    const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if ((type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO) || stamp == AV_NOPTS_VALUE) {
        return;
    }
    const int64_t length = packet->duration > 0 ? packet->duration : 0;
    const double end = static_cast<double>(stamp + length) * av_q2d(stream->time_base);
    if (end > progress->furthest_end) {
        progress->furthest_end = end;
    }
}

// The size the server announced for the body, as the I/O context's own size
// query answers it (no request is made); below 0 when none was announced.
int64_t AnnouncedSize(const AVIOContext *io) {
    return io->seek != nullptr ? io->seek(io->opaque, 0, AVSEEK_SIZE) : -1;
}

// Whether the reads of a network source ended before the media did: the I/O
// context failed (not an end of data, a stop or a time-out) on a body whose
// size the server had announced, or the connection was reset; else, with an
// announced duration to judge by (one estimated from the bit rate is too
// rough), the reads ended more than a second (or 5 %) short of it. The end
// of a body sent without a size comes out as an I/O error too, so that alone
// says nothing.
bool EndedEarly(const MediaCtx *media, const ReadProgress &progress) {
    // A read that a stop or a time-out interrupted says nothing of the source.
    if (media->network_source.load() == 0 || media->abort_request.load() != 0) {
        return false;
    }
    const AVFormatContext *format = media->stream->format.get();
    const AVIOContext *io = format->pb;
    if (io != nullptr && io->error < 0 && io->error != AVERROR_EOF && io->error != AVERROR_EXIT &&
        (io->error == AVERROR(ECONNRESET) || AnnouncedSize(io) > 0)) {
        return true;
    }
    const double duration = media->duration.load();
    if (duration <= 0.0 || progress.furthest_end < 0.0 ||
        format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) {
        return false;
    }
    const double tolerance = std::max(kEarlyEndTolerance, kEarlyEndShare * duration);
    return media->start_time.load() + duration - progress.furthest_end > tolerance;
}

// A network source that ended before its announced size or duration ends
// the run with a network error instead of as the end of the media.
void NoteEarlyEnd(MediaCtx *media) {
    av_log(nullptr, AV_LOG_DEBUG, "ReadPacketThread input ended early\n");
    if (media->last_error.load() == 0) {
        media->last_error = QV_ERROR(kKindNetwork);
    }
}

// Whether the reads of a local file ended on a failure rather than at the
// end of the file: an I/O error (a failing disk or medium), or a file that is
// now shorter than when it was opened (cut short while it played).
bool LocalReadFailed(const MediaCtx *media, int result) {
    if (media->network_source.load() != 0 || media->abort_request.load() != 0) {
        return false;
    }
    if (result == AVERROR(EIO)) {
        return true;
    }
    AVIOContext *io = media->stream->format->pb;
    if (io == nullptr) {
        return false;
    }
    if (io->error < 0 && io->error != AVERROR_EOF && io->error != AVERROR_EXIT) {
        return true;
    }
    const int64_t opened = media->opened_size.load();
    const int64_t now = opened > 0 ? avio_size(io) : -1;
    return now >= 0 && now < opened;
}

// Records why the reads ended when the media did not: a network source cut
// short, or a local file that could not be read to its end. Nothing is
// recorded at the true end of the input.
void NoteUnfinishedInput(MediaCtx *media, const ReadProgress &progress, int result) {
    if (EndedEarly(media, progress)) {
        NoteEarlyEnd(media);
    } else if (LocalReadFailed(media, result)) {
        av_log(nullptr, AV_LOG_DEBUG, "ReadPacketThread read failed:%d\n", result);
        if (media->last_error.load() == 0) {
            media->last_error = QV_ERROR(kKindRead);
        }
    }
}

// The input ended before the picture at the target came out: the first one
// at or after it among those the decoder still holds back is shown; the
// decode thread's drain shows the ones after it.
void PresentHeldBackPicture(MediaCtx *media, AVFrame *preview, double target) {
    while (media->abort_request.load() == 0 && media->stream->seek_request.load() == 0) {
        av_frame_unref(preview);
        if (!DrainVideoPicture(media, preview)) {
            break;
        }
        if (HasPictureTime(preview) && PictureTime(media, preview) >= target) {
            PresentPreviewPicture(media, preview);
            SendStatus(media, QUORVEL_STATUS_BUFFERED);
            break;
        }
    }
}

// Puts the packet into the queue; a refused packet is freed.
void PutOrFree(MediaCtx *media, PacketQueue *queue, AVPacket *packet) {
    if (PacketQueuePut(media, queue, packet) != 0) {
        av_packet_unref(packet);
    }
}

// Queues a packet of the chosen subtitle stream; the oldest packets make
// room first beyond the queue's bounds, so a queue nobody reads stays small.
void PutSubtitlePacket(MediaCtx *media, AVPacket *packet) {
    PacketQueue *queue = &media->stream->subtitle_queue;
    PacketHolder oldest;
    while (queue->count.load() >= kSubtitleQueueCount ||
           (queue->count.load() > 0 && queue->size.load() + packet->size > kSubtitleQueueByteCap)) {
        if (!oldest) {
            oldest.reset(av_packet_alloc());
        }
        if (!oldest || PacketQueueGet(queue, oldest.get()) < 0) {
            break;
        }
        av_packet_unref(oldest.get());
    }
    PutOrFree(media, queue, packet);
}

// The sound and subtitle packets read while a seek decodes its way to the
// picture at the target. A frame-threaded decoder gives that picture out only
// after one packet more per thread, so the packets of the target's own sound
// are read before it; they are handed on once the picture is shown. Packets
// that end before the target are not kept.
class SeekReadAhead {
public:
    void Keep(const MediaCtx *media, AVPacket *packet, double target) {
        const AVFormatContext *format = media->stream->format.get();
        const int32_t index = packet->stream_index;
        const bool audio = index == RoutedAudioStream(format, media->audio_stream_index.load(),
                                                      media->open_audio_stream.load());
        const bool subtitle = index >= 0 && index == media->subtitle_stream_index.load();
        if ((!audio && !subtitle) || EndsBefore(format, packet, target)) {
            av_packet_unref(packet);
            return;
        }
        PacketHolder kept(av_packet_alloc());
        if (!kept) {
            av_packet_unref(packet);
            return;
        }
        av_packet_move_ref(kept.get(), packet);
        bytes_ += kept->size;
        packets_.push_back(std::move(kept));
        while (!packets_.empty() && (packets_.size() > kSeekKeptPackets || bytes_ > kSeekKeptBytes)) {
            bytes_ -= packets_.front()->size;
            packets_.pop_front();
        }
    }

    // The seek went back further: what was kept is read again.
    void Clear() {
        packets_.clear();
        bytes_ = 0;
    }

    template <typename HandOn>
    void HandOnAll(HandOn hand_on) {
        for (PacketHolder &kept : packets_) {
            hand_on(kept.get());
        }
        Clear();
    }

private:
    static bool EndsBefore(const AVFormatContext *format, const AVPacket *packet, double target) {
        const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (format == nullptr || stamp == AV_NOPTS_VALUE || packet->stream_index < 0 ||
            static_cast<unsigned>(packet->stream_index) >= format->nb_streams) {
            return false;
        }
        const AVRational base = format->streams[packet->stream_index]->time_base;
        if (base.num <= 0 || base.den <= 0) {
            return false;
        }
        const double end = static_cast<double>(stamp + std::max<int64_t>(packet->duration, 0)) * av_q2d(base);
        return std::isfinite(end) && end < target;
    }

    std::deque<PacketHolder> packets_;
    int64_t bytes_ = 0;
};

// Decodes from the seek position until the picture at the target (seconds
// of the source's own clock), and shows it; the sound and subtitle packets
// read on the way that end at or after the target go into `ahead`. Returns
// false when a new seek request arrived meanwhile.
bool DecodePictureAtTarget(MediaCtx *media, AVPacket *packet, double target, SeekReadAhead *ahead) {
    StreamState *is = media->stream.get();
    if (!media->preview_frame) {
        media->preview_frame.reset(av_frame_alloc());
    }
    PacketQueueFlush(&is->video_queue);
    if (media->network_source.load() != 0) {
        media->buffering = 1;
    }
    if (media->video_decode_ended.load(std::memory_order_acquire) != 0) {
        // The decode thread finished at the end of the input; a new one
        // decodes what follows the seek.
        JoinWhenEnded(is->video_tid, media->video_decode_ended);
        media->video_decode_ended = 0;
        is->video_tid = std::thread(VideoDecodeThread, media);
        is->video_decoder_idle = 1;
    }
    while (is->video_decoder_idle.load() == 0 && !Stopped(media) && media->abort_request.load() == 0) {
        PlatformSleepMs(kAcknowledgePollMs);
    }
    {
        std::lock_guard<std::mutex> lock(media->decode_mutex);
        if (media->video_decoder) {
            avcodec_flush_buffers(media->video_decoder.get());
        }
    }

    AVFrame *preview = media->preview_frame.get();
    const double media_target = target - media->start_time.load();
    SeekBackOff back_off;
    bool first_picture = true;
    while (preview != nullptr) {
        if (media->video_stream_duration > 0 && media_target > static_cast<double>(media->video_stream_duration)) {
            break;
        }
        const int read = ReadPacketBlocking(media, packet);
        if (read == AVERROR_EOF && first_picture && SeekFurtherBack(media, target, &back_off)) {
            // No picture before the end: the seek landed after the last key frame.
            ahead->Clear();
            continue;
        }
        if (read < 0) {
            // What was read before the seek does not count: judged by the I/O alone.
            NoteUnfinishedInput(media, ReadProgress(), read);
            media->end_of_input = 1;
            PresentHeldBackPicture(media, preview, target);
            break;
        }
        if (media->abort_request.load() != 0) {
            av_packet_unref(packet);
            break;
        }
        if (packet->stream_index != media->video_stream_index.load()) {
            ahead->Keep(media, packet, target);
            continue;
        }
        NoteVideoPictureDelay(media, packet);
        av_frame_unref(preview);
        const bool got = DecodeVideoPacket(media, packet, preview);
        av_packet_unref(packet);
        if (!got) {
            continue;
        }
        // A threaded decoder hands out pictures of earlier packets: the
        // picture's own time says whether it can be placed.
        const bool stamped = HasPictureTime(preview);
        if (!stamped) {
            // A picture without a time cannot be placed against the target.
            SendStatus(media, QUORVEL_STATUS_BUFFERED);
            return is->seek_request.load() == 0;
        }
        if (first_picture && is->seek_request.load() == 0) {
            first_picture = SeekBackWhenLate(media, preview, target, &back_off);
            if (first_picture) {
                ahead->Clear();
                continue;
            }
        }
        if (is->seek_request.load() == 0 && PictureTime(media, preview) < target) {
            continue;
        }
        PresentPreviewPicture(media, preview);
        SendStatus(media, QUORVEL_STATUS_BUFFERED);
        break;
    }
    return is->seek_request.load() == 0;
}

enum class SeekOutcome { kGoOn, kNextPass };

SeekOutcome CarryOutSeek(MediaCtx *media, AVPacket *packet) {
    StreamState *is = media->stream.get();
    // The host's target counts from the start of the media; the source and
    // the clocks run on the source's own timestamps.
    const double target = is->seek_target.load() + media->start_time.load();
    const auto target_us = static_cast<int64_t>(target * 1000000.0);
    const bool audio_file = IsAudioFileName(media->path) != 0 && is->audio_stream != nullptr;

    media->end_of_input = 0;
    is->seeking = 1;
    is->seek_request = 0;
    SendStatus(media, QUORVEL_STATUS_BUFFERING);
    if (is->audio_stream != nullptr) {
        PacketQueueFlush(&is->audio_queue);
        PacketQueuePut(media, &is->audio_queue, media->flush_packet.get());
    }
    PacketQueueFlush(&is->subtitle_queue);
    is->audio_clock = target;
    media->published_audio_clock = target;

    BeginBlocking(media);
    const int result = av_seek_frame(is->format.get(), -1, target_us, is->seek_flags.load());
    EndBlocking(media);
    if (result < 0) {
        is->seeking = 0;
        return SeekOutcome::kNextPass;
    }

    if (media->video_stream_index.load() < 0 || is->video_stream == nullptr || audio_file) {
        is->seeking = 0;
        MeasureAudioFrameDuration(media);
        media->clock_rebase = 1;
        is->audio_clock = target;
        media->published_audio_clock = target;
        return SeekOutcome::kGoOn;
    }
    SeekReadAhead ahead;
    if (!DecodePictureAtTarget(media, packet, target, &ahead)) {
        // A newer seek replaces this one on the next pass.
        return SeekOutcome::kNextPass;
    }
    is->seeking = 0;
    SetClocksAfterSeek(media, target);
    ahead.HandOnAll([media](AVPacket *kept) {
        if (kept->stream_index == media->subtitle_stream_index.load()) {
            PutSubtitlePacket(media, kept);
        } else {
            PutOrFree(media, &media->stream->audio_queue, kept);
        }
    });
    return SeekOutcome::kGoOn;
}

// Playing time of the queued video: the packets' stated durations, or for
// packets without one the frame duration each.
double QueuedVideoSeconds(const MediaCtx *media) {
    const StreamState *is = media->stream.get();
    const int64_t stated = is->video_queue.duration.load();
    if (stated > 0 && is->video_stream != nullptr && is->video_stream->time_base.den > 0) {
        return static_cast<double>(stated) * av_q2d(is->video_stream->time_base);
    }
    return is->video_queue.count.load() * media->frame_duration;
}

// Seconds of the packets in a queue: their stated durations, or for packets
// without one `each` seconds apiece.
double QueuedSeconds(PacketQueue *queue, const AVStream *stream, double each) {
    const int64_t stated = queue->duration.load();
    if (stated > 0 && stream != nullptr && stream->time_base.den > 0) {
        return static_cast<double>(stated) * av_q2d(stream->time_base);
    }
    return queue->count.load() * each;
}

// Drops the oldest audio of a live source beyond its bound.
void TrimLiveAudio(MediaCtx *media) {
    StreamState *is = media->stream.get();
    const double frame = media->audio_frame_duration.load() > 0.0 ? media->audio_frame_duration.load() : 0.02;
    PacketHolder oldest;
    while (is->audio_queue.count.load() > 1 &&
           QueuedSeconds(&is->audio_queue, is->audio_stream, frame) > kLiveAudioQueueSeconds) {
        if (!oldest) {
            oldest.reset(av_packet_alloc());
        }
        if (!oldest || PacketQueueGet(&is->audio_queue, oldest.get()) < 0) {
            break;
        }
        if (IsFlushMarker(media, oldest.get())) {
            // The marker must still reach the decoder: it is queued again
            // (behind the newer packets, which the decoder takes before its
            // flush) and the trim ends here.
            av_packet_unref(oldest.get());
            PacketQueuePut(media, &is->audio_queue, media->flush_packet.get());
            break;
        }
        av_packet_unref(oldest.get());
    }
}

// A live source's packet before it is queued: false when it is dropped (the
// player is paused, or the video waits for a key frame after a gap).
bool TakeLivePacket(MediaCtx *media, AVPacket *packet, LiveReading *live) {
    StreamState *is = media->stream.get();
    if (packet->stream_index == media->video_stream_index.load()) {
        media->live_video_read_at = static_cast<double>(av_gettime_relative()) / 1000000.0;
    }
    if (media->status.load() == kStatusPaused) {
        if (!live->paused) {
            // What arrived before the pause is not shown after it either.
            live->paused = true;
            PacketQueueFlush(&is->video_queue);
            if (is->audio_stream != nullptr) {
                PacketQueueFlush(&is->audio_queue);
                PacketQueuePut(media, &is->audio_queue, media->flush_packet.get());
            }
        }
        live->wait_for_key = true;
        return false;
    }
    live->paused = false;
    if (packet->stream_index != media->video_stream_index.load()) {
        return true;
    }
    if (!live->wait_for_key && QueuedVideoSeconds(media) > kLiveVideoQueueSeconds) {
        PacketQueueFlush(&is->video_queue);
        live->wait_for_key = true;
    }
    if (live->wait_for_key) {
        if ((packet->flags & AV_PKT_FLAG_KEY) == 0) {
            return false;
        }
        live->wait_for_key = false;
    }
    return true;
}

void Distribute(MediaCtx *media, AVPacket *packet) {
    StreamState *is = media->stream.get();
    const int32_t index = packet->stream_index;
    if (index == media->video_stream_index.load()) {
        // A live source has nothing to buffer ahead: its buffering ends with
        // the first picture that comes again.
        const int32_t threshold = media->live_source.load() != 0 ? 1 : media->prebuffer_threshold.load();
        if (media->buffering.load() != 0 && is->video_queue.count.load() + 1 >= threshold) {
            media->buffering = 0;
            SendStatus(media, QUORVEL_STATUS_BUFFERED);
        }
        PutOrFree(media, &is->video_queue, packet);
    } else if (index == RoutedAudioStream(is->format.get(), media->audio_stream_index.load(),
                                          media->open_audio_stream.load())) {
        PutOrFree(media, &is->audio_queue, packet);
        if (media->live_source.load() != 0) {
            TrimLiveAudio(media);
        }
    } else if (index >= 0 && index == media->subtitle_stream_index.load()) {
        PutSubtitlePacket(media, packet);
    } else {
        av_packet_unref(packet);
    }
}

// The end of the input: once the decoders have drained both queues the clocks
// go to the duration and the run ends. False while the queues still hold packets.
bool FinishAtEndOfInput(MediaCtx *media) {
    StreamState *is = media->stream.get();
    media->buffering = 0;
    if (is->video_queue.count.load() > 0 || is->audio_queue.count.load() > 0) {
        return false;
    }
    // The video decoder still hands out the pictures it held back (only this
    // thread and the stops that join it first touch the thread handle).
    if (is->video_tid.joinable() && media->video_decode_ended.load(std::memory_order_acquire) == 0) {
        return false;
    }
    // The clocks go to the end of the media; a source cut short keeps them
    // where it stopped.
    const uint32_t kind = ErrorKind(media->last_error.load());
    if (kind != kKindNetwork && kind != kKindRead) {
        const double end = media->start_time.load() + media->duration.load();
        media->published_video_clock = end;
        is->audio_clock = end;
        is->video_clock = end;
    }
    if (!Stopped(media)) {
        EngineStop(media);
    }
    return true;
}

// The run of a live source ends by itself when the source went silent for
// longer than the blocking time-out: the host hears of it (status code 6 with
// the time-out) instead of waiting on a player that shows nothing.
void EndTimedOutLiveRun(MediaCtx *media) {
    if (!Stopped(media)) {
        EngineStop(media);
    }
}

// Whether a live source has sent nothing for longer than the blocking
// time-out; then the time-out is recorded as InterruptCallback records it.
bool LiveSourceSilent(MediaCtx *media, const LiveReading &live) {
    if (media->blocking_timeout <= 0.0 || WallClockSeconds() - live.last_packet <= media->blocking_timeout) {
        return false;
    }
    int32_t none = kAbortNone;
    if (media->abort_request.compare_exchange_strong(none, kAbortTimedOut)) {
        media->last_error = QV_ERROR(kKindTimeout);
    }
    return true;
}

void ReadLoop(MediaCtx *media, AVPacket *packet) {
    StreamState *is = media->stream.get();
    ReadProgress progress;
    LiveReading live;
    live.last_packet = WallClockSeconds();
    const bool live_source = media->live_source.load() != 0;
    for (;;) {
        if (live_source && media->abort_request.load() == kAbortTimedOut) {
            EndTimedOutLiveRun(media);
            return;
        }
        if (media->abort_request.load() != 0) {
            return;
        }
        bool read_now = true;
        if (is->seek_request.load() != 0) {
            progress = ReadProgress();
            if (CarryOutSeek(media, packet) == SeekOutcome::kNextPass) {
                read_now = false;
            }
        }
        if (read_now) {
            DemuxQueueLevels levels;
            levels.media_kind = media->media_kind.load();
            levels.audio_count = is->audio_queue.count.load();
            levels.video_count = is->video_queue.count.load();
            levels.video_bytes = is->video_queue.size.load();
            levels.queued_bytes = is->audio_queue.size.load() + levels.video_bytes;
            levels.video_seconds = QueuedVideoSeconds(media);
            levels.prebuffer_threshold = media->prebuffer_threshold.load();
            levels.network_source = media->network_source.load() != 0;
            const DemuxHold hold = DecideDemuxHold(levels);
            if (hold != DemuxHold::kRead) {
                // Not reading is no silence of the source.
                live.last_packet = WallClockSeconds();
                if (hold == DemuxHold::kWaitEndBuffering) {
                    media->buffering = 0;
                }
                PlatformSleepMs(kIdleSleepMs);
                read_now = false;
            }
        }
        if (read_now && media->end_of_input.load() != 0) {
            if (FinishAtEndOfInput(media)) {
                return;
            }
            PlatformSleepMs(kIdleSleepMs);
            read_now = false;
        }
        if (read_now) {
            const int result = ReadPacketBlocking(media, packet);
            if (result >= 0 && (packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
                av_log(nullptr, AV_LOG_DEBUG, "AV_PKT_FLAG_CORRUPT index:%d\n", packet->stream_index);
            }
            if ((media->abort_request.load() & kAbortTimedOut) != 0) {
                av_packet_unref(packet);
                media->end_of_input = 1;
                PlatformSleepMs(kIdleSleepMs);
            } else if (result < 0 && live_source) {
                // A live source has no end: a read that ends is the server
                // gone (the run ends with a network error), one that timed
                // out or found nothing yet is tried again until the source
                // has been silent for the blocking time-out.
                const bool retry = result == AVERROR(ETIMEDOUT) || result == AVERROR(EAGAIN) ||
                                   result == AVERROR_EXIT;
                if (!retry && media->abort_request.load() == kAbortNone) {
                    NoteEarlyEnd(media);
                    media->end_of_input = 1;
                } else {
                    LiveSourceSilent(media, live);
                }
                PlatformSleepMs(kIdleSleepMs);
            } else if (result < 0) {
                AVIOContext *io = is->format->pb;
                const bool failed = io != nullptr && io->error < 0 && io->error != AVERROR_EXIT &&
                                    (media->network_source.load() != 0 || io->error != AVERROR_EOF);
                if (failed || result == AVERROR_EOF || result == AVERROR(EIO) || (io != nullptr && avio_feof(io))) {
                    // A failed read ends the input too, so that the run ends
                    // by itself and says why.
                    NoteUnfinishedInput(media, progress, result);
                    media->end_of_input = 1;
                } else if (io != nullptr && io->error != 0) {
                    // Nothing more will come: the decoders must not wait for
                    // packets (the audio step would hold the device's lock
                    // for ever, and with it the host's pause and stop).
                    media->end_of_input = 1;
                    return;
                }
                PlatformSleepMs(kIdleSleepMs);
            } else if (live_source) {
                live.last_packet = WallClockSeconds();
                if (TakeLivePacket(media, packet, &live)) {
                    Distribute(media, packet);
                } else {
                    av_packet_unref(packet);
                }
            } else {
                NoteReadProgress(media, packet, &progress);
                Distribute(media, packet);
            }
        }
        if (Stopped(media)) {
            return;
        }
    }
}

}  // namespace

void NoteVideoPictureDelay(MediaCtx *media, const AVPacket *packet) {
    const AVStream *stream = media->stream->video_stream;
    if (media->video_picture_delay_known || stream == nullptr || (packet->flags & AV_PKT_FLAG_KEY) == 0) {
        return;
    }
    media->video_picture_delay = DecodeOrderPictureDelay(stream, packet, media->frame_duration);
    media->video_picture_delay_known = true;
}

bool SeekBackWhenLate(MediaCtx *media, const AVFrame *picture, double target, SeekBackOff *back_off) {
    const double frame = media->frame_duration > 0.0 ? media->frame_duration : 1.0 / kDefaultFrameRate;
    if (PictureTime(media, picture) <= target + frame) {
        return false;
    }
    return SeekFurtherBack(media, target, back_off);
}

bool SeekFurtherBack(MediaCtx *media, double target, SeekBackOff *back_off) {
    if (back_off->distance <= 0.0) {
        return false;
    }
    const double start = media->start_time.load();
    double earlier = target - back_off->distance;
    if (earlier <= start) {
        earlier = start;
        back_off->distance = 0.0;
    } else {
        back_off->distance *= 2.0;
    }
    BeginBlocking(media);
    const int result = av_seek_frame(media->stream->format.get(), -1, static_cast<int64_t>(earlier * 1000000.0),
                                     AVSEEK_FLAG_BACKWARD);
    EndBlocking(media);
    if (result < 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(media->decode_mutex);
    if (media->video_decoder) {
        avcodec_flush_buffers(media->video_decoder.get());
    }
    return true;
}

DemuxHold DecideDemuxHold(const DemuxQueueLevels &levels) {
    const int32_t audio = levels.audio_count;
    const int32_t video = levels.video_count;
    if (levels.media_kind == kMediaAudioOnly && audio > kQueueFullCount) {
        return DemuxHold::kWaitEndBuffering;
    }
    if (levels.media_kind == kMediaVideoOnly && video > kQueueFullCount) {
        return DemuxHold::kWaitEndBuffering;
    }
    if (levels.video_bytes > kVideoQueueByteCap ||
        (levels.video_seconds > kVideoQueueSecondsCap && video > levels.prebuffer_threshold)) {
        // However short the audio runs (it may have ended before the video),
        // the video queue does not take in the rest of the source.
        return DemuxHold::kWaitEndBuffering;
    }
    if (levels.queued_bytes > kQueueByteCap) {
        // Plenty of bytes, but an audio and video source keeps reading until
        // the audio queue is full too: the audio must not run dry while the
        // video is plentiful (within the video queue's bounds above).
        if (levels.media_kind == kMediaAudioVideo && audio < kQueueFullCount) {
            return DemuxHold::kRead;
        }
        return DemuxHold::kWaitEndBuffering;
    }
    if ((levels.prebuffer_threshold == 0 || video > levels.prebuffer_threshold) && audio > kQueueFullCount &&
        video > kQueueFullCount) {
        return DemuxHold::kWaitEndBuffering;
    }
    if (!levels.network_source && audio > kLocalAmpleCount && video > kLocalAmpleCount) {
        return DemuxHold::kWait;
    }
    return DemuxHold::kRead;
}

int32_t RoutedAudioStream(const AVFormatContext *format, int32_t requested, int32_t open) {
    if (format != nullptr && requested >= 0 && static_cast<unsigned>(requested) < format->nb_streams &&
        format->streams[requested]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        return requested;
    }
    return open;
}

void BeginBlocking(MediaCtx *media) {
    media->blocking_start = WallClockSeconds();
    media->blocking_operation = 1;
}

void EndBlocking(MediaCtx *media) { media->blocking_operation = 0; }

int ReadPacketBlocking(MediaCtx *media, AVPacket *packet) {
    BeginBlocking(media);
    const int result = av_read_frame(media->stream->format.get(), packet);
    EndBlocking(media);
    return result;
}

bool DecodeVideoPacket(MediaCtx *media, const AVPacket *packet, AVFrame *picture) {
    std::lock_guard<std::mutex> lock(media->decode_mutex);
    AVCodecContext *decoder = media->video_decoder.get();
    if (decoder == nullptr) {
        return false;
    }
    int result = avcodec_send_packet(decoder, packet);
    if (result == AVERROR(EAGAIN)) {
        // Pictures are waiting: take one out, then the packet goes in.
        if (avcodec_receive_frame(decoder, picture) == 0) {
            avcodec_send_packet(decoder, packet);
            return true;
        }
        result = avcodec_send_packet(decoder, packet);
    }
    if (result < 0) {
        return false;
    }
    return avcodec_receive_frame(decoder, picture) == 0;
}

bool DrainVideoPicture(MediaCtx *media, AVFrame *picture) {
    std::lock_guard<std::mutex> lock(media->decode_mutex);
    AVCodecContext *decoder = media->video_decoder.get();
    if (decoder == nullptr) {
        return false;
    }
    // Only the first end marker is taken; later ones answer "end of file".
    const int result = avcodec_send_packet(decoder, nullptr);
    if (result < 0 && result != AVERROR_EOF) {
        return false;
    }
    return avcodec_receive_frame(decoder, picture) == 0;
}

int ReadPacketThread(MediaCtx *media) {
    MarkDemuxThread();
    media->end_of_input = 0;
    if (!Stopped(media) && media->stream->format) {
        PacketHolder packet(av_packet_alloc());
        if (packet) {
            ReadLoop(media, packet.get());
        }
    }
    media->read_ended.store(1, std::memory_order_release);
    TraceText("ReadPacketThread End\n");
    return 0;
}
