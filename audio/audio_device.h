// The audio device side of the player: the SDL audio callback that fills each
// device buffer from decoded chunks, applies the channel selection and hands
// the samples and their spectrum to the host.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "audio/audio_decode.h"
#include "audio/device_buffer.h"
#include "core/error_code.h"

struct MediaCtx;

// SDL audio callback; the user value is the PlayerCtx.
void cbAudioDevice(void *player, Uint8 *stream, int len);

// Fills the buffer from the leftover of the previous call and from decoded
// chunks; what does not fit is kept for the next call. 0 when it has run (the
// rest of the buffer silent), kind 2 without engine, for length 0 or for
// media without audio.
ErrorCode FillAudioBuffer(MediaCtx *media, uint8_t *out, int32_t len);
