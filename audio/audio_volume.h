// The volume applied to device-format samples, by the decode step and by an
// external audio track alike.
#pragma once

#include <cstdint>

// Scales 16-bit samples in place by the volume factor in 1/256 steps, rounding
// and clipping; a factor of exactly 1.0 leaves them untouched.
void ApplyVolume(int16_t *samples, int32_t count, double factor);
