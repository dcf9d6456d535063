// Measures sound by its content: the frequency and level of one channel of
// interleaved signed 16-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Frequency in Hz from the rising zero crossings of the channel, between the
// first and the last crossing; 0 when fewer than two crossings are found.
double ToneFrequency(const int16_t *samples, size_t frames, int channels, int channel,
                     int sample_rate);

// Root mean square of the channel, in sample units.
double ToneLevel(const int16_t *samples, size_t frames, int channels, int channel);

// Amplitude in sample units of the frequency's sinusoid in the channel, by
// correlation with it: other tones do not count when the stretch holds a
// whole number of periods of each.
double ToneAmplitude(const int16_t *samples, size_t frames, int channels, int channel,
                     int sample_rate, double frequency);

// The same through a Hann window, for stretches cut anywhere in a sound: a
// pure tone of amplitude A at that frequency measures about A, other tones
// and the clicks where a tone starts or stops only a small part of theirs.
double WindowedToneAmplitude(const int16_t *samples, size_t frames, int channels, int channel,
                             int sample_rate, double frequency);

// A stretch of sound of one steady tone; frequency 0 means silence.
struct ToneSegment {
    double frequency = 0.0;
    double seconds = 0.0;
};

// Cuts the channel into windows of window_frames, measures each, and joins
// neighbouring windows of the same tone (within 4 %) into segments. Windows
// quieter than silence_level count as silence. Segments of a single window
// (the steps between tones) are left out.
std::vector<ToneSegment> ToneSegments(const int16_t *samples, size_t frames, int channels,
                                      int channel, int sample_rate, size_t window_frames,
                                      double silence_level = 100.0);

// "440 Hz 0.60 s, silence 0.20 s, ..." for failure messages.
std::string DescribeSegments(const std::vector<ToneSegment> &segments);

// The stretch of interleaved stereo device output that carries sound: from
// the first non-silent frame, skipping 0.05 s at 44100 Hz, at most 0.3 s.
std::vector<int16_t> Audible(const std::vector<int16_t> &pcm);

// Reads a raw interleaved signed 16-bit file (what SDL's disk audio driver
// writes).
std::vector<int16_t> ReadPcmFile(const std::string &path);

// The sample bytes of a WAV file (its "data" chunk).
std::vector<uint8_t> ReadWavData(const std::string &path);
