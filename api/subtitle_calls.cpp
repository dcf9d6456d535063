// The exported subtitle calls: attaching a file or in-memory text, the style
// record and the choice of a subtitle stream.
#include <cstring>
#include <string>

#include "api/player_ctx.h"
#include "engine/error_code.h"
#include "platform/files.h"
#include "platform/text.h"
#include "subtitle/subtitle_file.h"
#include "subtitle/subtitle_settings.h"

extern "C" QUORVEL_API ErrorCode Quorvel_SetSubtitle(PlayerCtx *player, const char *path) {
    if (player == nullptr || path == nullptr || std::strlen(path) < 5) {
        return QV_ERROR(kKindInvalid);
    }
    const std::string extension = SubtitleExtension(path);
    if (extension.empty()) {
        return QV_ERROR(kKindInvalid);
    }
    // File names are UTF-8 bytes here, the temporary directory's included.
    // Paths that do not fit the buffers are refused before anything changes.
    const std::string tempPath = SubtitleTempPath(extension);
    char16_t tempWide[kSubtitlePathUnits] = {};
    char16_t sourceWide[kSubtitlePathUnits] = {};
    if (MultiByteToWide(kCodePageUtf8, tempPath.c_str(), -1, tempWide, kSubtitlePathUnits) <= 0 ||
        MultiByteToWide(kCodePageUtf8, path, -1, sourceWide, kSubtitlePathUnits) <= 0) {
        return QV_ERROR(kKindInvalid);
    }
    PlatformDeleteFile(tempPath.c_str());
    if (ConvertSubtitleToUtf8(sourceWide, tempWide) < 1) {
        return QV_ERROR(kKindInvalid);
    }
    char chosen[kSubtitlePathUnits] = {};
    if (WideToMultiByte(kCodePageUtf8, tempWide, -1, chosen, kSubtitlePathUnits) <= 0) {
        return QV_ERROR(kKindInvalid);
    }
    if (player->hMedia == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    return SetSubtitleFile(chosen, player->hMedia);
}

extern "C" QUORVEL_API ErrorCode Quorvel_SetSubtitleParam(PlayerCtx *player, const SubtitleStyleInfo *style) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    return SetSubtitleParam(player->hMedia, style);
}

extern "C" QUORVEL_API ErrorCode Quorvel_GetSubtitleParam(PlayerCtx *player, SubtitleStyleInfo * /*style*/) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    return 0;
}

extern "C" QUORVEL_API ErrorCode Quorvel_SetSubtitleMemory(PlayerCtx *player, const void *data, int32_t size,
                                                          int32_t kind) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    return SetSubtitleMemory(player->hMedia, data, size, kind);
}

extern "C" QUORVEL_API ErrorCode Quorvel_SetSubtitleStreamIndex(PlayerCtx *player, int32_t index) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    if (player->hMedia == nullptr) {
        return 0;
    }
    return SetSubtitleStreamIndex(player->hMedia, index);
}

extern "C" QUORVEL_API ErrorCode Quorvel_SetSubtitleRender(PlayerCtx *player, int32_t enable) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    if (player->hMedia != nullptr) {
        player->hMedia->subtitle_render = enable != 0 ? 1 : 0;
    }
    return 0;
}
