// The audio side of an open: the decoder of the chosen audio stream and its
// converter (resampler) to the device format.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "core/media_ctx.h"

// Pre-buffer threshold (video packets) of a source without video.
constexpr int32_t kAudioOnlyPrebufferThreshold = 10;

// Opens the decoder of the requested audio stream (audio stream index) and its
// converter to 44100 Hz, signed 16-bit, stereo. Called at open and again by the
// audio decode step after the host chose another audio stream.
ErrorCode OpenAudioDecoder(MediaCtx *media);

// The converter's input layout for decoded audio of the channel count: the
// audio's own layout when it names as many channels, else FFmpeg's default
// layout for the count (unspecified for a count without one).
AVChannelLayout ConverterInputLayout(const AVChannelLayout &given, int channels);

// The channel mask of that layout; 0 when it is unspecified.
uint64_t ConverterLayoutMask(const AVChannelLayout &given, int channels);

// (Re)builds the engine's converter from the decoder format (its layout,
// channel count, sample format and rate) to the device format, reusing the
// existing converter object. A layout the resampler cannot fold to stereo
// gets the first two channels as left and right. On failure the converter is
// released and a kind-1 code returned.
ErrorCode BuildAudioConverter(MediaCtx *media, const AVChannelLayout &layout, int channels, int sample_format,
                              int sample_rate);
