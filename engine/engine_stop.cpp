// EngineStop.
#include "engine/engine_stop.h"

extern "C" {
#include <libavutil/log.h>
}

#include "audio/external_track.h"
#include "core/error_code.h"
#include "core/packet_queue.h"
#include "engine/worker_threads.h"
#include "platform/clock.h"
#include "source/source_open.h"
#include "video/picture_slot.h"

namespace {

void LogStop(const char *text) { av_log(nullptr, AV_LOG_DEBUG, "%s", text); }

void WakeQueue(PacketQueue *queue) {
    { std::lock_guard<std::mutex> lock(queue->mutex); }
    queue->condition.notify_all();
}

// Empties the decoders of the source so that the next run starts clean.
void FlushDecoders(MediaCtx *media) {
    StreamState *is = media->stream.get();
    if (media->video_decoder && avcodec_is_open(media->video_decoder.get())) {
        std::lock_guard<std::mutex> lock(media->decode_mutex);
        avcodec_flush_buffers(media->video_decoder.get());
    }
    if (is->audio_stream != nullptr && media->audio_decoder) {
        // The audio device may be inside a decode step right now.
        std::lock_guard<std::mutex> lock(media->audio_decode_mutex);
        avcodec_flush_buffers(media->audio_decoder.get());
    }
}

// A local source of known duration is rewound; one of unknown duration is
// closed so that the next play opens it again. Network sources stay as they
// are, except live ones: what they sent meanwhile is no use to the next play,
// which opens them again at the present.
void RewindOrClose(MediaCtx *media) {
    StreamState *is = media->stream.get();
    AVFormatContext *format = is->format.get();
    const bool live = media->live_source.load() != 0;
    if (format == nullptr || (media->network_source.load() != 0 && !live)) {
        return;
    }
    if (media->duration.load() > 0.0 && !live) {
        int index = -1;
        if (IsAudioFileName(media->path) != 0 && is->audio_stream != nullptr) {
            index = is->audio_stream->index;
        }
        av_seek_frame(format, index, 0, AVSEEK_FLAG_BACKWARD);
        // A read that the stop interrupted leaves its error in the I/O
        // context; the next run's first failure of any kind would then look
        // like a read error and end its demux thread.
        if (format->pb != nullptr) {
            format->pb->error = 0;
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(media->decode_mutex);
        media->video_decoder.reset();
    }
    {
        std::lock_guard<std::mutex> lock(media->audio_decode_mutex);
        media->audio_decoder.reset();
    }
    is->audio_stream = nullptr;
    is->video_stream = nullptr;
    is->format.reset();
}

}  // namespace

ErrorCode EngineStop(MediaCtx *media) {
    if (media == nullptr || !media->stream) {
        return QV_ERROR(kKindInvalid);
    }
    StreamState *is = media->stream.get();
    {
        std::unique_lock<std::mutex> control(media->control_mutex, std::defer_lock);
        if (OnDemuxThread()) {
            // A host stop may hold the lock while it waits for this very
            // thread to end: give way to it instead of waiting for the lock.
            while (!control.try_lock()) {
                if (media->status.load() == kStatusStopped) {
                    return 0;
                }
                PlatformSleepMs(1);
            }
        } else {
            control.lock();
        }
        const int32_t status = media->status.load();
        if (status == kStatusStopped || status == kStatusIdle) {
            return 0;
        }
        media->status = kStatusStopped;
        WakeQueue(&is->audio_queue);
        WakeQueue(&is->video_queue);
        WakePictureSlot(media);

        // The demux thread is joined by every stop except its own (at the end
        // of the input); that one is joined by the next start.
        LogStop("read_tid start\n");
        if (!OnDemuxThread()) {
            JoinWhenEnded(is->read_tid, media->read_ended);
        }
        LogStop("read_tid end\n");
        JoinWhenEnded(media->decode_audio_tid, media->audio_pump_ended);
        LogStop("decode_audio_tid end\n");
        JoinWhenEnded(is->refresh_tid, media->pacing_ended);
        LogStop("refresh_tid end\n");
        WakePictureSlot(media);
        JoinWhenEnded(is->video_tid, media->video_decode_ended);
        LogStop("video_tid end\n");
        LogStop("pCreateSubtitleThread end\n");

        PacketQueueFlush(&is->audio_queue);
        PacketQueueFlush(&is->video_queue);
        PacketQueueFlush(&is->subtitle_queue);
        if (is->format && is->format->nb_streams > 0) {
            FlushDecoders(media);
        }
        RewindOrClose(media);
        SeekExternalTrack(media, 0);
        // A seek the reader had not taken up yet is void: the stop rewound
        // to the start, and the next run starts there.
        is->seek_request = 0;
        is->seeking = 0;
        is->seek_target = 0.0;
        media->seek_shown_picture = AV_NOPTS_VALUE;
        media->seek_picture_waiting = 0;
    }
    const StatusCallback callback = media->status_callback.load();
    if (callback != nullptr) {
        int32_t last_error = static_cast<int32_t>(media->last_error.load());
        callback(QUORVEL_STATUS_STOPPED, &last_error, media->status_user.load());
    }
    return 0;
}
