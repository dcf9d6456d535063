// Subtitle style, the subtitle file in use, in-memory subtitles and the choice
// of a subtitle stream of the source: the subtitle state of a MediaCtx that
// the host changes.
#pragma once

#include <cstdint>

#include "quorvel.h"

struct MediaCtx;

// Takes from the host's record the groups that are enabled in the engine's
// record; the family is cut to 255 bytes.
void MergeSubtitleStyle(SubtitleStyleInfo *engine, const SubtitleStyleInfo &host);

// Clears the engine's style record; with enableAll its six enable fields are
// then set to 1.
void ResetSubtitleStyle(MediaCtx *media, bool enableAll);

ErrorCode SetSubtitleParam(MediaCtx *media, const SubtitleStyleInfo *style);

// Keeps a copy of the host's subtitle text and records it under a pseudo name
// with the host's kind; the video filters are rebuilt.
ErrorCode SetSubtitleMemory(MediaCtx *media, const void *data, int32_t size, int32_t kind);

// Chooses a stream of the source (negative: none) and drops an attached file
// or in-memory subtitle and the style.
ErrorCode SetSubtitleStreamIndex(MediaCtx *media, int32_t index);

// Records the file in use and its kind, resets the style with every group
// enabled and drops a chosen subtitle stream. Null or empty clears the file
// and removes the engine's copy.
ErrorCode SetSubtitleFile(const char *path, MediaCtx *media);
