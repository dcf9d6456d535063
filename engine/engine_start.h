// The start of the engine's run cycle and its seeks: EnginePlay, EngineStart,
// OpenComponent, OnSeek, and the position and duration queries.
#pragma once

#include <cstdint>

#include "engine/media_ctx.h"

// Re-opens a source that a stop closed (from the stored path), then starts.
ErrorCode EnginePlay(MediaCtx *media);

// Creates the worker threads (pacing, video decode, audio pump in push mode,
// demux) on an idle or stopped engine, or resumes a paused one. Playing: 0.
ErrorCode EngineStart(MediaCtx *media);

// Activates the chosen audio or video stream: its queue and, for audio, the
// packet being decoded. Kind 2 for any other index or without a source.
ErrorCode OpenComponent(MediaCtx *media, int32_t stream_index);

// Seeks to the target (microseconds of media time). While running the demux
// thread carries it out; while idle or stopped it is done at once and the
// picture at the target is handed to the frame callback.
ErrorCode OnSeek(MediaCtx *media, int64_t target);

// Play position in microseconds on the playback scale (0 for a null engine),
// counted from the start of the media and never past the duration of the
// media.
int64_t GetPlayPosition(const MediaCtx *media);

// A clock (seconds on the playback scale, on the source's own timestamps) as
// the host's time in microseconds: counted from the start of the media,
// never below 0 for a source that starts later than 0.
int64_t HostTimeOfClock(const MediaCtx *media, double clock);

// Duration in microseconds divided by the speed; 0 when unknown.
int64_t GetPlayDuration(const MediaCtx *media);
