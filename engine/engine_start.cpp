// EnginePlay, EngineStart, OpenComponent and OnSeek.
#include "engine/engine_start.h"

#include <cmath>
#include <cstring>
#include <system_error>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/time.h>
}

#include "audio/audio_decode.h"
#include "audio/external_track.h"
#include "common/picture_time.h"
#include "core/clocks.h"
#include "core/error_code.h"
#include "core/packet_queue.h"
#include "engine/demux_thread.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "engine/worker_threads.h"
#include "platform/clock.h"
#include "platform/trace.h"
#include "source/source_open.h"
#include "subtitle/subtitle_renderer.h"
#include "video/picture_convert.h"
#include "video/video_decode_thread.h"
#include "video/video_pacing.h"

namespace {

// The longest a paused engine's seek is waited for.
constexpr double kPausedSeekWaitSeconds = 10.0;
constexpr int kPausedSeekPollMs = 5;

bool IsRunning(int32_t status) { return status == kStatusPlaying || status == kStatusPaused; }

// Releases the previous source and opens the path again (null: the stored path).
ErrorCode ReopenSource(MediaCtx *media, const char *path) {
    ErrorCode result = EngineRelease(media);
    if (result == 0) {
        result = EngineReset(media);
    }
    if (result == 0) {
        result = OnOpenFile(media, path);
    }
    if (result != 0) {
        // No half-opened source is left to run; the stored path stays, so a
        // later play tries again.
        EngineRelease(media);
        EngineReset(media);
    }
    return result;
}

// A demux thread that stopped the engine itself at the end of the input is
// joined by the next start, once its ended flag is seen.
void JoinFinishedDemuxThread(MediaCtx *media) {
    JoinWhenEnded(media->stream->read_tid, media->read_ended);
}

ErrorCode StartWorkers(MediaCtx *media) {
    StreamState *is = media->stream.get();
    const bool has_video = media->video_stream_index.load() >= 0;
    const bool has_audio = media->audio_stream_index.load() >= 0;
    if (has_video) {
        if (is->refresh_tid.joinable() || is->video_tid.joinable()) {
            return QV_ERROR(kKindInvalid);
        }
        const ErrorCode opened = OpenComponent(media, media->video_stream_index.load());
        if (opened != 0) {
            return opened;
        }
    }
    // The audio stream is activated before its pump thread exists, so that
    // the thread never sees a half-made audio state.
    if (has_audio) {
        const ErrorCode opened = OpenComponent(media, RoutedAudioStream(is->format.get(),
                                                                        media->audio_stream_index.load(),
                                                                        media->open_audio_stream.load()));
        if (opened != 0) {
            return opened;
        }
    }
    try {
        if (has_video) {
            media->video_decode_ended = 0;
            media->pacing_ended = 0;
            is->refresh_tid = std::thread(VideoSynchronousThread, media);
            is->video_tid = std::thread(VideoDecodeThread, media);
        }
        if (has_audio) {
            media->audio_pump_ended = 0;
            if (media->audio_sink.load() != nullptr) {
                media->decode_audio_tid = std::thread(AudioPumpThread, media);
            }
        }
        media->read_ended = 0;
        // Playing before the reader starts: a reader that meets the end of
        // the input at once must find a running engine to stop.
        media->status = kStatusPlaying;
        is->read_tid = std::thread(ReadPacketThread, media);
    } catch (const std::system_error &) {
        // The threads that did start are stopped and joined again.
        media->status = kStatusPlaying;
        media->abort_request = kAbortHostStop;
        EngineStop(media);
        return QV_ERROR(kKindNoMemory);
    }
    return 0;
}

// A frame-threaded decoder gives a picture out only after one packet more per
// thread, and the sound read meanwhile is gone: the source goes back to the
// shown picture's key frame, so that playing on starts there with its sound.
void RewindToPicture(MediaCtx *media, const AVFrame *picture) {
    const AVStream *stream = media->stream->video_stream;
    if (stream == nullptr || !HasPictureTime(picture)) {
        return;
    }
    const double seconds = PictureSeconds(picture, av_q2d(stream->time_base), media->video_picture_delay, 0.0);
    if (!std::isfinite(seconds)) {
        return;
    }
    int index = -1;
    int64_t timestamp = static_cast<int64_t>(seconds * 1000000.0);
    const AVFormatContext *format = media->stream->format.get();
    const double frame = media->frame_duration;
    const double base = av_q2d(stream->time_base);
    if ((format->iformat->flags & AVFMT_TS_DISCONT) != 0 && frame > 0.0 && base > 0.0) {
        // A source of discontinuous stamps (a transport or program stream)
        // seeks by the decoding stamps it reads: the key frame's decoding
        // stamp, its presentation time less the reorder delay, finds it,
        // where the presentation time lands on a packet after it.
        index = stream->index;
        timestamp = picture->best_effort_timestamp -
                    static_cast<int64_t>(std::llround(stream->codecpar->video_delay * frame / base));
    }
    BeginBlocking(media);
    const int sought = av_seek_frame(media->stream->format.get(), index, timestamp, AVSEEK_FLAG_BACKWARD);
    EndBlocking(media);
    if (sought < 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(media->decode_mutex);
        if (media->video_decoder) {
            avcodec_flush_buffers(media->video_decoder.get());
        }
    }
    media->seek_shown_picture = picture->best_effort_timestamp;
}

// The clocks at a seek's target; an attached external audio track moves
// first, then the media.
void SetClocksForSeek(MediaCtx *media, int64_t target) {
    StreamState *is = media->stream.get();
    SeekExternalTrack(media, target);
    const double seconds = static_cast<double>(target) / 1000000.0;
    // The clocks run on the source's own timestamps.
    const double clock = seconds + media->start_time.load();
    is->seek_flags = AVSEEK_FLAG_BACKWARD;
    media->published_video_clock = clock;
    is->video_clock = clock;
    media->published_audio_clock = clock;
    is->audio_clock = clock;
    av_log(nullptr, AV_LOG_DEBUG, "OnSeek audio_clock:%.3f\n ", is->audio_clock.load());
}

// Leaves a seek to the target for the demux thread.
void PostSeek(MediaCtx *media, int64_t target) {
    SetClocksForSeek(media, target);
    StreamState *is = media->stream.get();
    is->seek_target = static_cast<double>(target) / 1000000.0;
    is->seek_request.store(1, std::memory_order_release);
}

// After steps while paused or stopped, the run plays on from the stepped
// picture: the demux thread seeks there before it reads on. A paused run's
// seek is carried out before the resume, so that no picture the decode
// thread had ready from before the steps comes first. The steps' pictures
// are let go.
void ResumeFromSteps(MediaCtx *media) {
    const int64_t target = media->step_resume_target.exchange(-1);
    media->frame_stepper.reset();
    if (target < 0 || !SourceCanSeek(media->stream->format.get())) {
        return;
    }
    PostSeek(media, target);
    WaitForPausedSeek(media);
}

// The seek of an engine that is not running: positions the source and shows
// the picture at the target.
ErrorCode SeekNow(MediaCtx *media, int64_t target) {
    StreamState *is = media->stream.get();
    media->last_error = 0;
    media->abort_request = kAbortNone;
    if (media->network_source.load() != 0 && media->end_of_input.load() != 0) {
        const ErrorCode reopened = ReopenSource(media, nullptr);
        if (reopened != 0) {
            return reopened;
        }
        media->end_of_input = 0;
    }
    AVFormatContext *format = is->format.get();
    if (format == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    // The target counts from the start of the media; the source seeks on its
    // own clock.
    const int64_t source_target = target + static_cast<int64_t>(std::llround(media->start_time.load() * 1000000.0));
    int index = -1;
    int64_t timestamp = source_target;
    if (IsAudioFileName(media->path) != 0 && is->audio_stream != nullptr) {
        index = is->audio_stream->index;
        timestamp = av_rescale_q(source_target, AV_TIME_BASE_Q, is->audio_stream->time_base);
    }
    BeginBlocking(media);
    const int sought = av_seek_frame(format, index, timestamp, is->seek_flags.load());
    EndBlocking(media);
    if (sought < 0) {
        TraceText("OnSeek av_seek_frame failed");
        if (media->network_source.load() != 0) {
            media->end_of_input = 1;
        }
        return QV_ERROR(kKindSeekFailed);
    }
    if (media->video_stream_index.load() < 0 || is->video_stream == nullptr) {
        return 0;
    }
    if (!media->preview_frame) {
        media->preview_frame.reset(av_frame_alloc());
        if (!media->preview_frame) {
            return QV_ERROR(kKindNoMemory);
        }
    }
    {
        std::lock_guard<std::mutex> lock(media->decode_mutex);
        if (media->video_decoder) {
            avcodec_flush_buffers(media->video_decoder.get());
        }
    }
    const double seconds = static_cast<double>(target) / 1000000.0;
    if (media->video_stream_duration > 0 && seconds > static_cast<double>(media->video_stream_duration)) {
        // Past the end of the video: no new picture to show.
        return 0;
    }
    PacketHolder packet(av_packet_alloc());
    if (!packet) {
        return QV_ERROR(kKindNoMemory);
    }
    AVFrame *preview = media->preview_frame.get();
    SeekBackOff back_off;
    bool got_picture = false;
    for (;;) {
        if (ReadPacketBlocking(media, packet.get()) < 0) {
            // A threaded decoder may still hold the picture back; the rest it
            // holds come out in the decode thread's drain.
            av_frame_unref(preview);
            if (DrainVideoPicture(media, preview)) {
                break;
            }
            if (!got_picture && SeekFurtherBack(media, static_cast<double>(source_target) / 1000000.0, &back_off)) {
                continue;
            }
            media->end_of_input = 1;
            return QV_ERROR(kKindSeekFailed);
        }
        if (media->abort_request.load() != 0) {
            return QV_ERROR(kKindSeekFailed);
        }
        if (packet->stream_index != media->video_stream_index.load()) {
            av_packet_unref(packet.get());
            continue;
        }
        NoteVideoPictureDelay(media, packet.get());
        av_frame_unref(preview);
        const bool got = DecodeVideoPacket(media, packet.get(), preview);
        av_packet_unref(packet.get());
        got_picture = got_picture || got;
        if (got && !SeekBackWhenLate(media, preview, static_cast<double>(source_target) / 1000000.0, &back_off)) {
            break;
        }
    }
    RewindToPicture(media, preview);
    {
        // The conversion state is shared with the decode thread's deliveries.
        std::lock_guard<std::mutex> lock(media->presentation_mutex);
        const SubtitlePictureTimeScope subtitleTime(media, preview);
        ConvertPictureForMode(media, preview);
    }
    return 0;
}

}  // namespace

void WaitForPausedSeek(MediaCtx *media) {
    const StreamState *is = media->stream.get();
    const double deadline = WallClockSeconds() + kPausedSeekWaitSeconds;
    while (media->status.load() == kStatusPaused && media->abort_request.load() == kAbortNone &&
           media->read_ended.load() == 0 && (is->seek_request.load() != 0 || is->seeking.load() != 0) &&
           WallClockSeconds() < deadline) {
        PlatformSleepMs(kPausedSeekPollMs);
    }
}

ErrorCode EnginePlay(MediaCtx *media) {
    if (media == nullptr || !media->stream) {
        return QV_ERROR(kKindInvalid);
    }
    media->last_error = 0;
    media->abort_request = kAbortNone;
    if (IsRunning(media->status.load())) {
        return EngineStart(media);
    }
    // A stop that the demux thread is still running may yet close the
    // source: it ends before the source is looked at.
    JoinFinishedDemuxThread(media);
    if (!media->stream->format && media->path[0] != '\0') {
        // The re-open goes through a copy of the stored path.
        const size_t length = std::strlen(media->path);
        if (length >= kOpenPathLimit) {
            return QV_ERROR(kKindInvalid);
        }
        char path[kOpenPathLimit] = {};
        std::memcpy(path, media->path, length);
        const ErrorCode reopened = ReopenSource(media, path);
        if (reopened != 0) {
            return reopened;
        }
    }
    if (!media->stream->format) {
        // Nothing is open (never, or the last open failed): there is nothing
        // to play.
        return QV_ERROR(kKindInvalid);
    }
    return EngineStart(media);
}

ErrorCode EngineStart(MediaCtx *media) {
    if (media == nullptr || !media->stream) {
        return QV_ERROR(kKindInvalid);
    }
    const int32_t status = media->status.load();
    const bool network = media->network_source.load() != 0;
    if (status == kStatusIdle || status == kStatusStopped) {
        // A stop that the demux thread is still running ends before anything
        // of the new run starts.
        JoinFinishedDemuxThread(media);
    }
    if (network && (status == kStatusIdle || status == kStatusStopped)) {
        if (ErrorKind(media->last_error.load()) == kKindTimeout || media->end_of_input.load() != 0) {
            const ErrorCode reopened = ReopenSource(media, nullptr);
            if (reopened != 0) {
                return reopened;
            }
        }
    }
    if (network) {
        media->end_of_input = 0;
    }
    if (status == kStatusPlaying) {
        return 0;
    }
    if (status == kStatusPaused) {
        ResumeFromSteps(media);
        const double paused_at = media->pause_time.load();
        media->resumed = 1;
        media->pause_time = (static_cast<double>(av_gettime()) - paused_at) / 1000000.0;
        // The demux thread may have stopped the engine at the end of the
        // input since the status was read: a resume never overwrites that.
        int32_t expected = kStatusPaused;
        if (!media->status.compare_exchange_strong(expected, kStatusPlaying)) {
            media->resumed = 0;
            media->pause_time = paused_at;
        }
        return 0;
    }
    if (status != kStatusIdle && status != kStatusStopped) {
        return QV_ERROR(kKindInvalid);
    }
    if (media->audio_sink.load() == nullptr) {
        media->device_mode = 1;
        media->leftover_length = 0;
        if (!media->leftover_buffer) {
            media->leftover_buffer.reset(static_cast<uint8_t *>(av_mallocz(kLeftoverBytes)));
            if (!media->leftover_buffer) {
                return QV_ERROR(kKindNoMemory);
            }
        }
    } else {
        media->device_mode = 0;
    }
    media->status = kStatusIdle;
    media->end_of_input = 0;
    ResumeFromSteps(media);
    // StartWorkers marks the engine playing as it starts the reader; a
    // status stored here could overwrite the stop of a run already over.
    return StartWorkers(media);
}

ErrorCode OpenComponent(MediaCtx *media, int32_t stream_index) {
    if (media == nullptr || !media->stream || !media->stream->format) {
        return QV_ERROR(kKindInvalid);
    }
    StreamState *is = media->stream.get();
    AVFormatContext *format = is->format.get();
    if (stream_index < 0 || static_cast<unsigned>(stream_index) >= format->nb_streams) {
        return QV_ERROR(kKindInvalid);
    }
    AVStream *stream = format->streams[stream_index];
    stream->discard = AVDISCARD_DEFAULT;
    // A requested audio index that names no audio stream leaves the open one.
    if (stream_index == RoutedAudioStream(format, media->audio_stream_index.load(),
                                          media->open_audio_stream.load())) {
        is->audio_stream = stream;
        is->audio_buffer_size = 0;
        is->audio_buffer_index = 0;
        if (!is->audio_packet) {
            is->audio_packet.reset(av_packet_alloc());
            if (!is->audio_packet) {
                return QV_ERROR(kKindNoMemory);
            }
        }
        return PacketQueueInit(media, &is->audio_queue);
    }
    if (stream_index == media->video_stream_index.load()) {
        is->video_stream = stream;
        return PacketQueueInit(media, &is->video_queue);
    }
    return QV_ERROR(kKindInvalid);
}

ErrorCode OnSeek(MediaCtx *media, int64_t target) {
    if (media == nullptr || !media->stream) {
        return QV_ERROR(kKindInvalid);
    }
    const double duration = media->duration.load();
    if (duration <= 0.0) {
        return QV_ERROR(kKindInvalid);
    }
    if (static_cast<double>(target) > duration * 1000000.0 || target < 0) {
        return QV_ERROR(kKindInvalid);
    }
    if (!IsRunning(media->status.load())) {
        // A run that ended by itself is stopped by its demux thread, which
        // marks the engine stopped before it has joined the decoders and
        // rewound the source: the seek touches the source only once that stop
        // has finished (the status is marked under the control lock, and the
        // thread ends after its stop).
        { std::lock_guard<std::mutex> control(media->control_mutex); }
        JoinFinishedDemuxThread(media);
    }
    StreamState *is = media->stream.get();
    const AVFormatContext *format = is->format.get();
    if (format == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    if (!SourceCanSeek(format)) {
        return QV_ERROR(kKindInvalid);
    }
    // A host's seek replaces where steps would have the next play start.
    media->step_resume_target = -1;
    if (IsRunning(media->status.load())) {
        PostSeek(media, target);
        return 0;
    }
    SetClocksForSeek(media, target);
    return SeekNow(media, target);
}
