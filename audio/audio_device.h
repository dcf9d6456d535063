// The audio device side of the player: the SDL audio callback that fills each
// device buffer from decoded chunks, applies the channel selection and hands
// the samples and their spectrum to the host.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "audio/audio_decode.h"
#include "engine/error_code.h"

struct MediaCtx;

// Device format: 44100 Hz, signed 16-bit, 2 channels (rate and frame size as
// the decode step produces them), 1024 frames a buffer.
constexpr int kDeviceChannels = 2;
constexpr int kDeviceBufferFrames = 1024;

// Values of the spectrum handed to the host.
constexpr int kSpectrumValues = 512;

// Produces one decoded chunk in the engine's audio buffer and returns its
// length in bytes; <= 0 when there is no audio now.
using AudioChunkSource = int32_t (*)(MediaCtx *media);

// SDL audio callback; the user value is the PlayerCtx.
void cbAudioDevice(void *player, Uint8 *stream, int len);

// Fills the buffer from the leftover of the previous call and from decoded
// chunks; what does not fit is kept for the next call. 0 when it has run (the
// rest of the buffer silent), kind 2 without engine, for length 0 or for
// media without audio.
ErrorCode FillAudioBuffer(MediaCtx *media, uint8_t *out, int32_t len);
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
