// The start of the engine's run cycle and its seeks: EnginePlay, EngineStart,
// OpenComponent and OnSeek.
#pragma once

#include <cstdint>

#include "core/media_ctx.h"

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

// While paused, waits (at most 10 s) until the demux thread has carried out
// a seek left for it and shown its picture; returns at once otherwise.
void WaitForPausedSeek(MediaCtx *media);
