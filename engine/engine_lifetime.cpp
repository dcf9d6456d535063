// Creation, reset, release and destruction of a media engine.
#include <cstring>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/time.h>
}

#include "audio/external_track.h"
#include "core/error_code.h"
#include "core/media_ctx.h"
#include "core/packet_queue.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_stop.h"
#include "engine/worker_threads.h"
#include "subtitle/subtitle_file.h"
#include "subtitle/subtitle_renderer.h"

MediaCtx *EngineCreate() {
    avformat_network_init();
    av_log_set_level(AV_LOG_DEBUG);

    auto *media = new (std::nothrow) MediaCtx;
    if (media == nullptr) {
        return nullptr;
    }
    media->stream.reset(new (std::nothrow) StreamState);
    if (!media->stream) {
        delete media;
        return nullptr;
    }
    media->identity = reinterpret_cast<uintptr_t>(media);
    media->subtitle_renderer.reset(CreateSubtitleRenderer());
    if (!media->subtitle_renderer) {
        delete media;
        return nullptr;
    }
    if (EngineReset(media) != 0) {
        delete media;
        return nullptr;
    }
    return media;
}

ErrorCode EngineReset(MediaCtx *media) {
    if (media == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    StreamState *is = media->stream.get();
    media->status = kStatusIdle;
    media->device_mode = 0;
    media->audio_decoding_enabled = 0;
    media->resumed = 0;
    media->clock_rebase = 0;
    media->audio_waited_for_video = 0;
    media->late_start_audio_armed = 1;
    media->late_start_video_armed = 1;
    if (media->frame_mode.load() == kFrameModeUnset) {
        media->frame_mode = 0;
    }
    if (is != nullptr) {
        std::memset(is->audio_buffer, 0, sizeof is->audio_buffer);
    }

    // The video facts and the video stream index.
    media->video_stream_duration = 0;
    media->width = 0;
    media->height = 0;
    media->rotation = 0;
    media->frame_rate = 0.0;
    media->frame_duration = 0.0;
    media->video_picture_delay = 0.0;
    media->video_picture_delay_known = false;
    media->seek_shown_picture = AV_NOPTS_VALUE;
    media->seek_picture_waiting = 0;
    media->shown_picture_stamp = AV_NOPTS_VALUE;
    media->step_resume_target = -1;
    media->video_bit_rate = 0;
    media->display_aspect = 0.0;
    media->video_stream_index = -1;

    // The audio facts and the audio stream index.
    media->audio_frame_duration = 0.0;
    media->published_audio_clock = 0.0;
    media->audio_channels = 0;
    media->audio_sample_rate = 0;
    media->audio_bit_rate = 0;
    media->audio_stream_index = -1;

    if (!media->flush_packet) {
        media->flush_packet.reset(av_packet_alloc());
        if (!media->flush_packet) {
            return QV_ERROR(kKindNoMemory);
        }
        media->flush_packet->data =
            reinterpret_cast<uint8_t *>(const_cast<char *>(kFlushMarkerText));
        media->flush_packet->size = 0;
    }

    if (is != nullptr) {
        is->audio_clock = 0.0;
        is->video_clock = 0.0;
        std::lock_guard<std::mutex> lock(is->picture_slot.mutex);
        is->picture_slot.count = 0;
    }
    media->published_audio_clock = 0.0;
    media->published_video_clock = 0.0;
    media->buffering = 0;
    media->live_video_read_at = 0.0;
    media->first_audio_timestamp = 0.0;
    media->first_video_clock = 0.0;
    media->pacing_wall_time = 0.0;
    media->pacing_target = 0.0;
    media->previous_audio_clock = 0.0;
    return 0;
}

ErrorCode EngineRelease(MediaCtx *media) {
    if (media == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    StreamState *is = media->stream.get();
    if (is != nullptr) {
        // A demux thread that ended the run itself may still be finishing
        // its stop: nothing is released under it.
        JoinWhenEnded(is->read_tid, media->read_ended);
    }

    media->picture_buffer.reset();
    media->picture_buffer_size = 0;
    media->leftover_buffer.reset();
    media->leftover_length = 0;
    media->output_picture.reset();
    media->silence_buffer.reset();
    media->audio_frame.reset();
    media->audio_convert_buffer.reset();
    media->audio_convert_size = 0;
    media->audio_converter.reset();
    media->scaler.reset();
    media->conversion_picture.reset();
    media->kept_picture.reset();
    media->preview_frame.reset();
    media->frame_stepper.reset();

    {
        std::lock_guard<std::mutex> lock(media->subtitle_param_mutex);
        media->subtitle_memory.reset();
        media->subtitle_memory_size = 0;
        media->subtitle_kind = 0;
        // The source goes too: what its subtitle stream gave is not drawn again.
        media->subtitle_revision.fetch_add(1);
    }

    if (is != nullptr) {
        PacketQueueDestroy(&is->video_queue);
        PacketQueueDestroy(&is->audio_queue);
        PacketQueueDestroy(&is->subtitle_queue);

        std::memset(is->audio_buffer, 0, sizeof is->audio_buffer);
        is->audio_buffer_size = 0;
        is->audio_buffer_index = 0;
        if (is->audio_packet) {
            av_packet_unref(is->audio_packet.get());
        }
        is->audio_packet_pending = false;

        // Decoders are per opened stream here; closing them before the input
        // mirrors closing every opened stream's decoder.
        media->video_decoder.reset();
        media->audio_decoder.reset();
        is->audio_stream = nullptr;
        is->video_stream = nullptr;
        is->format.reset();
    } else {
        media->video_decoder.reset();
        media->audio_decoder.reset();
    }
    media->filter_graph.reset();
    media->filter_source = nullptr;
    media->filter_sink = nullptr;
    media->filtered_picture.reset();
    CloseExternalTrack(media);
    return 0;
}

ErrorCode EngineDiscardSource(MediaCtx *media) {
    if (media == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    EngineRelease(media);
    const ErrorCode reset = EngineReset(media);
    std::memset(media->path, 0, sizeof media->path);
    media->media_kind = kMediaNone;
    media->duration = 0.0;
    media->start_time = 0.0;
    media->network_source = 0;
    media->live_source = 0;
    media->buffering = 0;
    media->end_of_input = 0;
    return reset;
}

ErrorCode EngineDestroy(MediaCtx *media) {
    if (media == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    const int32_t status = media->status.load();
    if (status == kStatusPlaying || status == kStatusPaused) {
        EngineStop(media);
    }
    EngineRelease(media);
    EndExternalTrack(media);
    RemoveSubtitleCopy(media);
    media->tempo_processor.reset();
    delete media;
    avformat_network_deinit();
    return 0;
}
