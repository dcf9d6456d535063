// The audio decode step: packets of the chosen audio stream become chunks of
// device-format PCM (44100 Hz, signed 16-bit, stereo interleaved) in the audio
// buffer of the StreamState, with volume and tempo applied, while the audio
// clock advances. In device mode the audio device callback drives it; in push
// mode AudioPumpThread does and hands each chunk to the audio sink.
#pragma once

#include <cstdint>
#include <memory>

#include <SoundTouch.h>

#include "core/device_format.h"

struct AVFrame;
struct MediaCtx;

// Decodes until one chunk is ready in the audio buffer and returns its length
// in bytes; 0 when the engine is stopping or no audio is to be had now.
int32_t DecodeAudioChunk(MediaCtx *media);

// Converts (or, in the device format, copies) one decoded frame into the
// audio buffer, building the converter when the frame's format changed; the
// byte count, or -1 when the frame cannot be converted. Audio thread only.
int32_t ConvertAudioFrame(MediaCtx *media, const AVFrame *frame);

// Push-mode worker: decodes chunks while the engine runs and hands them to the
// audio sink, paced against the wall clock by the decode step.
int AudioPumpThread(MediaCtx *media);

// A tempo processor that changes rate (tempo and pitch together) by the given
// whole percentage; null when it cannot be made.
std::unique_ptr<soundtouch::SoundTouch> CreateTempoProcessor(int32_t percent);

// Whole-percent rate change of a playback speed (1.255 gives 25).
int32_t TempoPercent(double speed);

// The audio clock after a chunk of the given length. A chunk with a
// timestamp (seconds of media time) at or after 0 sets it to the timestamp on
// the playback scale plus the delay (seconds); otherwise the clock moves on
// by the chunk's playing time.
double NextAudioClock(double clock, bool stamped, double timestamp, int32_t length, double speed,
                      double delay);
