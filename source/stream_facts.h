// Facts of a stream of the source, read from what the demultiplexer says of
// it: frame rate, display aspect and rotation.
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/rational.h>
}

// Frame rate when the stream states none, and the highest one used.
constexpr double kDefaultFrameRate = 25.0;
constexpr double kMaxFrameRate = 120.0;

// Frame rate of a video stream: average rate, else real base rate (each only
// with numerator and denominator above 0), else 25; capped at 120.
double ChooseFrameRate(AVRational average, AVRational real_base);

// Display aspect from the coded size and the sample aspect ratio, reduced
// with 1048576 as the largest numerator and denominator; 0.0 when the ratio's
// numerator is 0 or the size is empty.
double SampleAspectDisplayAspect(int width, int height, AVRational sample_aspect);

// Rotation of a video stream in degrees: its "rotate" tag read as a decimal
// integer, else the display matrix turned into clockwise degrees (0..359),
// else 0.
int32_t StreamRotation(const AVStream *stream);
