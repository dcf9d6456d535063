// The filling of one device buffer: the leftover of the previous buffer and
// decoded chunks, the channel selection and the spectrum of what is played.
#pragma once

#include <cstdint>

#include "core/error_code.h"

struct MediaCtx;

// Values of the spectrum handed to the host.
constexpr int kSpectrumValues = 512;

// Produces one decoded chunk in the engine's audio buffer and returns its
// length in bytes; <= 0 when there is no audio now.
using AudioChunkSource = int32_t (*)(MediaCtx *media);

// The same with the chunks taken from the given source.
ErrorCode FillAudioBufferFrom(MediaCtx *media, uint8_t *out, int32_t len, AudioChunkSource source);

// Channel selection over interleaved stereo frames: 1 plays the left sample
// on both outputs, 2 the right one; any other value changes nothing.
void SelectAudioChannel(uint8_t *pcm, int32_t len, int32_t channel);

// Spectrum of the left channel of the first 512 frames: weighted, transformed
// by the real FFT (packed order: 0 Hz, Nyquist, then real and imaginary part
// of bins 1 to 255) and divided by 44100. False when the transform could not
// be set up.
bool ComputeSpectrum(const uint8_t *pcm, float values[kSpectrumValues]);
