// EngineOpen and OnOpenFile: the source, then the decoders of its video and
// audio streams.
#include "engine/open_source.h"

#include "audio/audio_open.h"
#include "core/error_code.h"
#include "engine/engine_lifetime.h"
#include "source/source_open.h"
#include "video/video_open.h"

ErrorCode OnOpenFile(MediaCtx *media, const char *path) {
    const ErrorCode source = OpenSource(media, path);
    if (source != 0) {
        return source;
    }
    if (media->video_stream_index.load() >= 0) {
        const ErrorCode video = OpenVideoStream(media);
        if (video != 0) {
            return video;
        }
    }
    if (media->audio_stream_index.load() >= 0) {
        const ErrorCode audio = OpenAudioDecoder(media);
        if (audio != 0) {
            return audio;
        }
    }

    const bool has_audio = media->audio_stream_index.load() >= 0;
    const bool has_video = media->video_stream_index.load() >= 0;
    if (has_audio && has_video) {
        media->media_kind = kMediaAudioVideo;
    } else if (has_audio) {
        media->media_kind = kMediaAudioOnly;
    } else if (has_video) {
        media->media_kind = kMediaVideoOnly;
    }
    media->blocking_start = 0.0;
    return 0;
}

// Opens a path given by the host, in a fixed order: release the old source, reset the state, then
// open. A playing or paused engine is refused and has to be stopped first.
ErrorCode EngineOpen(const char *path, MediaCtx *media) {
    if (media == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    const int32_t status = media->status.load();
    if (status == kStatusPlaying || status == kStatusPaused) {
        // Refused: the running engine's error and abort request stay.
        return QV_ERROR(kKindInvalid);
    }
    media->last_error = 0;
    // Must be cleared before the open: InterruptCallback would otherwise end the new source's
    // first blocking call because of the old request.
    media->abort_request = kAbortNone;
    // A null path would re-open the stored path; opening is always for a
    // path given by the host.
    if (path == nullptr || path[0] == '\0') {
        return QV_ERROR(kKindInvalid);
    }
    ErrorCode result = EngineRelease(media);
    if (result != 0) {
        return result;
    }
    result = EngineReset(media);
    if (result != 0) {
        return result;
    }
    // Nothing of the previous source may describe this one.
    media->media_kind = kMediaNone;
    // OpenAudioDecoder sets the duration only while it is zero or less, so an old value would
    // survive into an audio-only source.
    media->duration = 0.0;
    result = OnOpenFile(media, path);
    if (result != 0) {
        // A source that failed half-way (its video or audio decoder would not
        // open) is not kept: the engine is left as a new one.
        EngineDiscardSource(media);
    }
    return result;
}
