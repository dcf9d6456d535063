// The video decode thread: packets from the video queue become stamped
// pictures handed to QueuePicture, through the orientation graph when there
// is one. While paused it re-shows the last picture on a rebuild or refresh
// request.
#pragma once

#include <cstdint>

#include "core/media_ctx.h"

// Thread body (video_tid). Runs until the engine is stopped, or the input has
// ended and the video queue is empty; then sets the video-decode-ended flag.
// Returns 0 (at once for a null engine).
int VideoDecodeThread(MediaCtx *media);

// The record of status code 8 for a packet of a stream with the time base:
// timestamps in microseconds, INT64_MIN when absent.
VideoPacketInfo MakeVideoPacketInfo(const AVPacket *packet, AVRational time_base);

