// The track records read by the host: one record per stream of the source.
#pragma once

#include <cstddef>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/media_ctx.h"
#include "quorvel.h"

// Copies text into a fixed field, cut to fit with a terminating zero, and
// zero-fills the rest of the field. A null text leaves the field empty.
void CopyTrackText(char *field, size_t size, const char *text);

// Fill one record from one stream: the whole record is zeroed first.
void FillAudioTrackRecord(const AVStream *stream, AudioTrackInfo *record);
void FillVideoTrackRecord(const AVStream *stream, VideoTrackInfo *record);
void FillSubtitleTrackRecord(const AVStream *stream, SubtitleTrackInfo *record);

// Fills one chapter record (zeroed first): start and end in microseconds of
// media time (counted from start_time, the source's clock at the start of the
// media, in seconds) divided by speed, never below 0; the "title" tag cut to
// the field on a UTF-8 character boundary.
void FillChapterRecord(const AVChapter *chapter, double start_time, double speed, ChapterInfo *record);

// Fills the audio record from the first audio stream and the video record
// from stream 0 when that is a video stream; a record without such a stream,
// or a null record, is left as it is. Kind 2 without an open source.
ErrorCode FillTrackRecords(MediaCtx *media, AudioTrackInfo *audio, VideoTrackInfo *video);
