#include "subtitle/subtitle_settings.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "core/error_code.h"
#include "core/media_ctx.h"
#include "core/packet_queue.h"
#include "subtitle/subtitle_file.h"

void MergeSubtitleStyle(SubtitleStyleInfo *engine, const SubtitleStyleInfo &host) {
    if (engine->bFontFamily != 0) {
        std::memcpy(engine->szFontFamily, host.szFontFamily, sizeof engine->szFontFamily - 1);
        engine->szFontFamily[sizeof engine->szFontFamily - 1] = '\0';
    }
    if (engine->bFontSize != 0) {
        engine->nFontSize = host.nFontSize;
    }
    if (engine->bFontColor != 0) {
        engine->nFontColor = host.nFontColor;
    }
    if (engine->bShadow != 0) {
        engine->nShadowColor = host.nShadowColor;
        engine->nShadow = host.nShadow;
    }
    if (engine->bOutline != 0) {
        engine->nOutlineColor = host.nOutlineColor;
        engine->nOutline = host.nOutline;
    }
    if (engine->bMarginV != 0) {
        engine->nMarginV = host.nMarginV;
    }
}

void ResetSubtitleStyle(MediaCtx *media, bool enableAll) {
    std::lock_guard<std::mutex> lock(media->subtitle_param_mutex);
    SubtitleStyleInfo &style = media->subtitle_style;
    style = SubtitleStyleInfo{};
    if (enableAll) {
        style.bFontFamily = 1;
        style.bFontSize = 1;
        style.bFontColor = 1;
        style.bOutline = 1;
        style.bShadow = 1;
        style.bMarginV = 1;
    }
    media->subtitle_style_given = 0;
    media->subtitle_revision.fetch_add(1);
}

ErrorCode SetSubtitleParam(MediaCtx *media, const SubtitleStyleInfo *style) {
    if (media == nullptr || style == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    SubtitleStyleInfo host = *style;
    host.szFontFamily[sizeof host.szFontFamily - 1] = '\0';
    std::lock_guard<std::mutex> lock(media->subtitle_param_mutex);
    const SubtitleStyleInfo before = media->subtitle_style;
    MergeSubtitleStyle(&media->subtitle_style, host);
    // Drawing takes the record up when it changed.
    if (media->subtitle_style_given == 0 || std::memcmp(&before, &media->subtitle_style, sizeof before) != 0) {
        media->subtitle_style_given = 1;
        media->subtitle_revision.fetch_add(1);
    }
    av_log(nullptr, AV_LOG_DEBUG, "MediaPlayer_SetSubtitleParam szFontFamily:%s nMarginV:%d", host.szFontFamily,
           host.nMarginV);
    return 0;
}

ErrorCode SetSubtitleMemory(MediaCtx *media, const void *data, int32_t size, int32_t kind) {
    if (media == nullptr || data == nullptr || size <= 0 || kind <= 0) {
        return QV_ERROR(kKindInvalid);
    }
    // The copy is made before the state changes under the lock of the
    // threads that draw it.
    AvBufferHolder<uint8_t> copy(static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(size))));
    std::lock_guard<std::mutex> lock(media->subtitle_param_mutex);
    media->subtitle_revision.fetch_add(1);
    media->subtitle_memory.reset();
    media->subtitle_memory_size = 0;
    if (!copy) {
        return QV_ERROR(kKindNoMemory);
    }
    std::memcpy(copy.get(), data, static_cast<size_t>(size));
    media->subtitle_memory = std::move(copy);
    media->subtitle_memory_size = size;
    std::snprintf(media->subtitle_path, sizeof media->subtitle_path, "0x:%" PRIuPTR "|%d",
                  reinterpret_cast<uintptr_t>(media->subtitle_memory.get()), size);
    media->subtitle_kind = kind;
    // The text in memory replaces an attached file.
    RemoveSubtitleCopy(media);
    media->rebuild_filter = 1;
    return 0;
}

ErrorCode SetSubtitleStreamIndex(MediaCtx *media, int32_t index) {
    if (media == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    {
        std::lock_guard<std::mutex> lock(media->subtitle_param_mutex);
        media->subtitle_stream_index = -1;
        media->subtitle_kind = kSubtitleNone;
        std::memset(media->subtitle_path, 0, sizeof media->subtitle_path);
    }
    RemoveSubtitleCopy(media);
    ResetSubtitleStyle(media, false);

    StreamState *is = media->stream.get();
    const bool sourceOpen = is != nullptr && is->format != nullptr;
    // The queue is ready before the read thread can see the index.
    if (index >= 0 && sourceOpen) {
        PacketQueueInit(media, &is->subtitle_queue);
    }
    {
        std::lock_guard<std::mutex> lock(media->subtitle_param_mutex);
        media->subtitle_stream_index = index;
        media->subtitle_revision.fetch_add(1);
    }
    if (index < 0 || sourceOpen) {
        media->rebuild_filter = 1;
    }
    return 0;
}

ErrorCode SetSubtitleFile(const char *path, MediaCtx *media) {
    if (media == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    const bool clear = path == nullptr || path[0] == '\0';
    // Refused before anything changes: a longer path would be cut.
    if (!clear && std::strlen(path) >= sizeof media->subtitle_path) {
        return QV_ERROR(kKindInvalid);
    }
    ResetSubtitleStyle(media, true);
    // The state is read by the threads that draw it.
    std::lock_guard<std::mutex> lock(media->subtitle_param_mutex);
    media->subtitle_stream_index = -1;
    media->subtitle_revision.fetch_add(1);
    if (clear) {
        media->subtitle_kind = kSubtitleNone;
        std::memset(media->subtitle_path, 0, sizeof media->subtitle_path);
        RemoveSubtitleCopy(media);
        return 0;
    }
    const std::string extension = SubtitleExtension(path);
    if (extension.empty()) {
        return QV_ERROR(kKindInvalid);
    }
    const int32_t kind = SubtitleKindOfExtension(extension);
    if (kind == kSubtitleNone) {
        return QV_ERROR(kKindInvalid);
    }
    av_strlcpy(media->subtitle_path, path, sizeof media->subtitle_path);
    media->subtitle_kind = kind;
    return 0;
}
