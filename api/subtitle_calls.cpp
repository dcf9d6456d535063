// The exported subtitle calls: attaching a file or in-memory text, the style
// record and the choice of a subtitle stream.
#include <cstring>
#include <string>

#include "core/error_code.h"
#include "core/media_ctx.h"
#include "core/player_ctx.h"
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
    // A named pipe, a device or a directory is refused before anything
    // changes; the reads that follow never open one either.
    if (PlatformKindOfFile(path) == PlatformFileKind::kOther) {
        return QV_ERROR(kKindNotAFile);
    }
    MediaCtx *media = player->hMedia;
    if (media == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    // Each conversion of a player writes a new name of the player's own; the
    // copy in use stays as it is until the new one is recorded. File names
    // are UTF-8 bytes here, the temporary directory's included; paths that do
    // not fit the buffers are refused before anything changes.
    const std::string copyPath = TakeFreeSubtitleCopyPath(media, extension);
    if (copyPath.empty()) {
        return QV_ERROR(kKindInvalid);
    }
    char16_t copyWide[kSubtitlePathUnits] = {};
    char16_t sourceWide[kSubtitlePathUnits] = {};
    if (MultiByteToWide(kCodePageUtf8, copyPath.c_str(), -1, copyWide, kSubtitlePathUnits) <= 0 ||
        MultiByteToWide(kCodePageUtf8, path, -1, sourceWide, kSubtitlePathUnits) <= 0) {
        return QV_ERROR(kKindInvalid);
    }
    if (ConvertSubtitleToUtf8(sourceWide, copyWide) < 1) {
        return QV_ERROR(kKindInvalid);
    }
    char chosen[kSubtitlePathUnits] = {};
    if (WideToMultiByte(kCodePageUtf8, copyWide, -1, chosen, kSubtitlePathUnits) <= 0) {
        PlatformDeleteFile(copyPath.c_str());
        return QV_ERROR(kKindInvalid);
    }
    const bool copied = copyPath == chosen;
    if (copied && (SubtitleKindOfExtension(extension) == kSubtitleNone ||
                   copyPath.size() >= sizeof media->subtitle_path)) {
        // Such a copy cannot be recorded: it is not kept, and the refusal
        // comes from recording, with the resets it makes first.
        PlatformDeleteFile(copyPath.c_str());
        return SetSubtitleFile(copyPath.c_str(), media);
    }
    const std::string recorded(chosen);
    const ErrorCode result = SetSubtitleFile(recorded.c_str(), media);
    if (result == 0) {
        // The player's copy attached again is used in place and stays its copy.
        KeepSubtitleCopy(media, copied || recorded == media->subtitle_copy ? recorded : std::string());
    }
    return result;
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
