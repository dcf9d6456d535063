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

// The video clock of a picture, seconds on the playback scale: the first
// present of the frame's presentation time, the frame's decoding time and the
// packet's presentation time, in seconds of the time base; no timestamp gives
// 0, a negative time gives previous clock + 1 / frame rate; then divided by
// the speed.
double VideoClockOf(int64_t frame_pts, int64_t frame_dts, int64_t packet_pts,
                    AVRational time_base, double previous_clock, double frame_rate, double speed);
