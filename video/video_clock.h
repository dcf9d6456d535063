// The video clock of a picture from its timestamps: what the decode thread
// stamps each picture with, and a seek's preview picture too.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

// The video clock of a picture, seconds on the playback scale: the first
// present of the frame's presentation time, the frame's decoding time and the
// packet's presentation time, in seconds of the time base; no timestamp gives
// 0, a negative time gives previous clock + 1 / frame rate; then divided by
// the speed.
double VideoClockOf(int64_t frame_pts, int64_t frame_dts, int64_t packet_pts,
                    AVRational time_base, double previous_clock, double frame_rate, double speed);
