// The video side of an open: the facts of the chosen video stream, its
// decoder and the picture buffers of the conversion.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

#include "core/media_ctx.h"

// Frame rate when the stream states none, and the highest one used.
constexpr double kDefaultFrameRate = 25.0;
constexpr double kMaxFrameRate = 120.0;

// Takes over the chosen video stream: its facts, decoder and picture buffers.
ErrorCode OpenVideoStream(MediaCtx *media);

// Frame rate of a video stream: average rate, else real base rate (each only
// with numerator and denominator above 0), else 25; capped at 120.
double ChooseFrameRate(AVRational average, AVRational real_base);

// Pre-buffer threshold (video packets) of a network source: pre-buffer
// seconds times the frame rate, counted at no more than 30 frames per second.
int32_t PrebufferThreshold(double prebuffer_seconds, double frame_rate);

// Display aspect from the coded size and the sample aspect ratio, reduced
// with 1048576 as the largest numerator and denominator; 0.0 when the ratio's
// numerator is 0 or the size is empty.
double SampleAspectDisplayAspect(int width, int height, AVRational sample_aspect);

// Rotation of a video stream in degrees: its "rotate" tag read as a decimal
// integer, else the display matrix turned into clockwise degrees (0..359),
// else 0.
int32_t StreamRotation(const AVStream *stream);

// Threads of the player's video decoder: one per processor, at most 16 (one
// in ThreadSanitizer builds, see common/frame_thread_call.h).
int VideoDecoderThreadCount();
