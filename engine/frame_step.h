// Stepping picture by picture while paused or stopped: StepFrames.
//
// The steps read the source through a reader and decoder of their own, so
// that the engine's threads, queues and decoder stay as the pause left them;
// the next play seeks the engine to the stepped picture. The pictures of the
// group around the shown one are kept, so that steps back decode a group
// once, not once per step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/media_ctx.h"

// The most bytes of decoded pictures the steps keep (about 80 pictures of
// 1920x1080 in 4:2:0).
constexpr size_t kStepCacheBytes = 256u * 1024u * 1024u;

// Shows the picture `frames` pictures after (positive) or before (negative)
// the one shown, through the filters and the frame callback, and moves the
// play time to it. At the first or the last picture it stays there. The
// engine is paused or stopped and its source is open; the caller holds the
// player's call lock. Returns 0, or a result code when the source could not
// be read or decoded (the shown picture then stays).
ErrorCode StepFrames(MediaCtx *media, int32_t frames);

// Whether a picture of the open source was shown whose place the steps can
// start from.
bool CanStepFrom(const MediaCtx *media);

// How many pictures the steps hold, and their bytes (for tests).
size_t SteppedPictureCount(const MediaCtx *media);
size_t SteppedPictureBytes(const MediaCtx *media);
