// File information without a player, and the track lists of a player's source.
#include <algorithm>
#include <climits>
#include <cstring>

#include "core/error_code.h"
#include "core/player_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/open_source.h"
#include "source/track_records.h"

namespace {

// Lists the streams of one kind of the player's source: with a null array
// the count is stored, otherwise consecutive records are filled.
template <typename Record>
ErrorCode ListTracks(PlayerCtx *player, AVMediaType type, void (*fill)(const AVStream *, Record *),
                     Record *tracks, int32_t *count) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    MediaCtx *media = player->hMedia;
    if (media == nullptr || !media->stream || !media->stream->format || count == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    if (tracks == nullptr) {
        *count = 0;
    }
    const AVFormatContext *format = media->stream->format.get();
    int32_t found = 0;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type != type) {
            continue;
        }
        if (tracks != nullptr) {
            fill(format->streams[i], &tracks[found]);
        }
        ++found;
        if (tracks == nullptr) {
            *count = found;
        }
    }
    return 0;
}

}  // namespace

extern "C" QUORVEL_API ErrorCode Quorvel_GetFileInfo(const char *path, int64_t *duration, AudioTrackInfo *audio,
                                                     VideoTrackInfo *video) {
    if (path == nullptr || path[0] == '\0') {
        return QV_ERROR(kKindInvalid);
    }
    MediaCtx *media = EngineCreate();
    if (media == nullptr) {
        return QV_ERROR(kKindBadSource);
    }
    media->last_error = 0;
    media->abort_request = kAbortNone;
    EngineRelease(media);
    EngineReset(media);
    const ErrorCode result = OnOpenFile(media, path);
    if (result == 0) {
        if (duration != nullptr) {
            const double seconds = media->duration.load();
            const int64_t microseconds = seconds > 0.0 ? static_cast<int64_t>(seconds * 1000000.0) : 0;
            *duration = static_cast<int64_t>(static_cast<double>(microseconds) / media->speed.load());
        }
        if (audio != nullptr) {
            std::memset(audio, 0, sizeof *audio);
        }
        if (video != nullptr) {
            std::memset(video, 0, sizeof *video);
        }
        FillTrackRecords(media, audio, video);
    }
    EngineDestroy(media);
    return result;
}

extern "C" QUORVEL_API ErrorCode Quorvel_GetAudioTrackInfo(PlayerCtx *player, AudioTrackInfo *tracks,
                                                           int32_t *count) {
    return ListTracks(player, AVMEDIA_TYPE_AUDIO, FillAudioTrackRecord, tracks, count);
}

extern "C" QUORVEL_API ErrorCode Quorvel_GetVideoTrackInfo(PlayerCtx *player, VideoTrackInfo *tracks,
                                                           int32_t *count) {
    return ListTracks(player, AVMEDIA_TYPE_VIDEO, FillVideoTrackRecord, tracks, count);
}

extern "C" QUORVEL_API ErrorCode Quorvel_GetSubtitleTrackInfo(PlayerCtx *player, SubtitleTrackInfo *tracks,
                                                              int32_t *count) {
    return ListTracks(player, AVMEDIA_TYPE_SUBTITLE, FillSubtitleTrackRecord, tracks, count);
}

extern "C" QUORVEL_API ErrorCode Quorvel_GetChapterInfo(PlayerCtx *player, ChapterInfo *chapters, int32_t *count) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    MediaCtx *media = player->hMedia;
    if (media == nullptr || !media->stream || !media->stream->format || count == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    const AVFormatContext *format = media->stream->format.get();
    const int32_t found = format->nb_chapters > static_cast<unsigned>(INT32_MAX)
                              ? INT32_MAX
                              : static_cast<int32_t>(format->nb_chapters);
    if (chapters == nullptr) {
        *count = found;
        return 0;
    }
    if (*count < 0) {
        return QV_ERROR(kKindInvalid);
    }
    const int32_t written = std::min(*count, found);
    const double start_time = media->start_time.load();
    const double speed = media->speed.load();
    for (int32_t i = 0; i < written; ++i) {
        FillChapterRecord(format->chapters[i], start_time, speed, &chapters[i]);
    }
    *count = written;
    return 0;
}
