// The settings, callback and getter calls of a player: stores into the
// PlayerCtx or its MediaCtx that the engine threads pick up on their next use.
#include <cstring>

#include "audio/external_track.h"
#include "core/clocks.h"
#include "core/error_code.h"
#include "core/player_ctx.h"
#include "engine/engine_start.h"
#include "platform/files.h"
#include "platform/trace.h"
#include "source/track_records.h"

namespace {

// An orientation setting: stored, and the video side rebuilds its filter.
ErrorCode StoreOrientation(PlayerCtx *player, std::atomic<int32_t> MediaCtx::*setting, int32_t value) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    if (player->hMedia != nullptr) {
        (player->hMedia->*setting).store(value);
        player->hMedia->rebuild_filter = 1;
    }
    return 0;
}

}  // namespace

extern "C" {

QUORVEL_API ErrorCode Quorvel_SetDataCallBack(PlayerCtx *player, QuorvelDataCallback callback, void *user) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    player->data_user = user;
    player->data_callback = callback;
    return 0;
}

QUORVEL_API ErrorCode Quorvel_SetStatusCallback(PlayerCtx *player, QuorvelStatusCallback callback, void *user) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    MediaCtx *media = player->hMedia;
    if (media == nullptr) {
        return 0;
    }
    media->status_user = user;
    media->status_callback = callback;
    return 0;
}

QUORVEL_API ErrorCode Quorvel_SetAudioDispatchCallback(PlayerCtx *player, QuorvelAudioDispatchCallback callback) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    player->audio_dispatch_callback = callback;
    return 0;
}

QUORVEL_API ErrorCode Quorvel_SetAudioDispatchFFTCallback(PlayerCtx *player, QuorvelSpectrumCallback callback) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    player->spectrum_callback = callback;
    return 0;
}

QUORVEL_API ErrorCode Quorvel_SetDropFileCallback(PlayerCtx *player, QuorvelDropFileCallback callback, void *user) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    player->drop_file_user = user;
    player->drop_file_callback = callback;
    return 0;
}

QUORVEL_API ErrorCode Quorvel_SetAudioStreamIndex(PlayerCtx *player, int32_t index) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    if (player->hMedia != nullptr) {
        player->hMedia->audio_stream_index = index;
    }
    return 0;
}

QUORVEL_API ErrorCode Quorvel_SetVideoStreamIndex(PlayerCtx *player, int32_t index) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    if (player->hMedia != nullptr) {
        player->hMedia->video_stream_index = index;
    }
    return 0;
}

QUORVEL_API ErrorCode Quorvel_SetSpeed(PlayerCtx *player, double speed) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    // The clocks and durations are divided by the speed: only a positive
    // factor makes sense (this also turns away NaN).
    if (!(speed > 0.0)) {
        return QV_ERROR(kKindInvalid);
    }
    MediaCtx *media = player->hMedia;
    if (media != nullptr) {
        media->speed = speed;
        media->speed_changed = 1;
    }
    return 0;
}

QUORVEL_API ErrorCode Quorvel_SetVolTimes(PlayerCtx *player, double factor) {
    if (player == nullptr || player->hMedia == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    player->hMedia->volume = factor;
    return 0;
}

QUORVEL_API ErrorCode Quorvel_SetAudioChannel(PlayerCtx *player, int32_t channel) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    player->audio_channel = static_cast<uint32_t>(channel);
    return 0;
}

QUORVEL_API ErrorCode Quorvel_SetAudioDelayTime(PlayerCtx *player, int64_t delay) {
    if (player == nullptr || player->hMedia == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    player->hMedia->audio_delay = delay;
    return 0;
}

QUORVEL_API ErrorCode Quorvel_SetAudioPath(PlayerCtx *player, const char *path) {
    if (player == nullptr || player->hMedia == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    // A named pipe, a device or a directory is refused at once, with nothing
    // stored; the track's worker checks again when it opens the path.
    if (path != nullptr && !PlatformMediaPathAllowed(path)) {
        return QV_ERROR(kKindNotAFile);
    }
    // A path that does not fit is refused rather than cut into another path.
    if (!RequestExternalTrack(player->hMedia, path)) {
        return QV_ERROR(kKindInvalid);
    }
    return 0;
}

QUORVEL_API ErrorCode Quorvel_SetAngle(PlayerCtx *player, int32_t angle) {
    return StoreOrientation(player, &MediaCtx::user_angle, angle);
}

QUORVEL_API ErrorCode Quorvel_SetHFlip(PlayerCtx *player, int32_t flip) {
    return StoreOrientation(player, &MediaCtx::hflip, flip);
}

QUORVEL_API ErrorCode Quorvel_SetVFlip(PlayerCtx *player, int32_t flip) {
    return StoreOrientation(player, &MediaCtx::vflip, flip);
}

QUORVEL_API ErrorCode Quorvel_SetBCS(PlayerCtx *player, int32_t brightness, int32_t contrast, int32_t saturation) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    MediaCtx *media = player->hMedia;
    if (media != nullptr) {
        media->brightness = brightness;
        media->contrast = contrast;
        media->saturation = saturation;
        if (media->status.load() == kStatusPaused) {
            media->refresh_picture = 1;
        }
    }
    return 0;
}

QUORVEL_API ErrorCode Quorvel_SetAspect(PlayerCtx *player, double aspect) {
    TraceFormat("Quorvel_SetAspect IN apsect\xA3\xBA%.3f", aspect);
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    if (aspect <= 0.01) {
        VideoTrackInfo info{};
        if (player->hMedia != nullptr) {
            FillTrackRecords(player->hMedia, nullptr, &info);
        }
        TraceFormat("Quorvel_SetAspect pVideoTrackInfo apsect\xA3\xBA%.3f nWidth:%d nHeight:%d", info.dDisplayAspect,
                    info.nWidth, info.nHeight);
        if (info.dDisplayAspect <= 0.0 && info.nWidth > 0 && info.nHeight > 0) {
            aspect = static_cast<double>(info.nWidth) / info.nHeight;
        } else {
            aspect = info.dDisplayAspect;
        }
    }
    player->display_aspect = aspect;
    player->aspect_changed = 1;
    TraceFormat("Quorvel_SetAspect OUT apsect\xA3\xBA%.3f", aspect);
    return 0;
}

QUORVEL_API uint32_t Quorvel_GetStatus(PlayerCtx *player) {
    if (player == nullptr || player->hMedia == nullptr) {
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(player->hMedia->status.load());
}

QUORVEL_API int64_t Quorvel_GetDuration(PlayerCtx *player) {
    if (player == nullptr || player->hMedia == nullptr) {
        return -1;
    }
    return GetPlayDuration(player->hMedia);
}

QUORVEL_API int64_t Quorvel_GetPlayTime(PlayerCtx *player) {
    if (player == nullptr || player->hMedia == nullptr) {
        return 0;
    }
    return GetPlayPosition(player->hMedia);
}

// Settings of subtitle drawing and picture placement that the player does not
// offer: accepted and ignored.
QUORVEL_API ErrorCode Quorvel_SetSubtitleColor(PlayerCtx *player, uint32_t) {
    return player == nullptr || player->hMedia == nullptr ? QV_ERROR(kKindInvalid) : 0;
}

QUORVEL_API ErrorCode Quorvel_SetSubtitleShadowColor(PlayerCtx *player, uint32_t) {
    return player == nullptr || player->hMedia == nullptr ? QV_ERROR(kKindInvalid) : 0;
}

QUORVEL_API ErrorCode Quorvel_SetSubtitlePosition(PlayerCtx *player, int32_t) {
    return player == nullptr || player->hMedia == nullptr ? QV_ERROR(kKindInvalid) : 0;
}

QUORVEL_API ErrorCode Quorvel_SetLeftOffset(PlayerCtx *player, int32_t) {
    return player == nullptr ? QV_ERROR(kKindInvalid) : 0;
}

QUORVEL_API ErrorCode Quorvel_SetTopOffset(PlayerCtx *player, int32_t) {
    return player == nullptr ? QV_ERROR(kKindInvalid) : 0;
}

QUORVEL_API ErrorCode Quorvel_SetRightOffset(PlayerCtx *player, int32_t) {
    return player == nullptr ? QV_ERROR(kKindInvalid) : 0;
}

QUORVEL_API ErrorCode Quorvel_SetBottomOffset(PlayerCtx *player, int32_t) {
    return player == nullptr ? QV_ERROR(kKindInvalid) : 0;
}

QUORVEL_API ErrorCode Quorvel_SetZoomX(PlayerCtx *player, double) {
    return player == nullptr ? QV_ERROR(kKindInvalid) : 0;
}

QUORVEL_API ErrorCode Quorvel_SetZoomY(PlayerCtx *player, double) {
    return player == nullptr ? QV_ERROR(kKindInvalid) : 0;
}

QUORVEL_API ErrorCode Quorvel_GetFontInfo(PlayerCtx *, void *) { return 0; }

QUORVEL_API ErrorCode Quorvel_GetDisplayApsect(PlayerCtx *player, double *aspect) {
    TraceText("Ulmadex_GetDisplayApsect IN \n");
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    if (player->video_summary.has_video == 0) {
        return QV_ERROR(kKindInvalid);
    }
    if (aspect != nullptr) {
        *aspect = player->video_summary.display_aspect;
    }
    TraceText("Ulmadex_GetDisplayApsect OUT \n");
    return 0;
}

}  // extern "C"
