// The video side of an open: the facts of the chosen video stream, its
// decoder and the picture buffers of the conversion.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

#include "core/media_ctx.h"

// Takes over the chosen video stream: its facts, decoder and picture buffers.
ErrorCode OpenVideoStream(MediaCtx *media);

// Pre-buffer threshold (video packets) of a network source: pre-buffer
// seconds times the frame rate, counted at no more than 30 frames per second.
int32_t PrebufferThreshold(double prebuffer_seconds, double frame_rate);

// Threads of the player's video decoder: one per processor, at most 16 (one
// in ThreadSanitizer builds, see common/frame_thread_call.h).
int VideoDecoderThreadCount();
