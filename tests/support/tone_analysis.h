// Measures sound by its content: the frequency and level of one channel of
// interleaved signed 16-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>

// Frequency in Hz from the rising zero crossings of the channel, between the
// first and the last crossing; 0 when fewer than two crossings are found.
double ToneFrequency(const int16_t *samples, size_t frames, int channels, int channel,
                     int sample_rate);

// Root mean square of the channel, in sample units.
double ToneLevel(const int16_t *samples, size_t frames, int channels, int channel);
