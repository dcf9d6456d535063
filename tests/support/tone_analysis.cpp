#include "support/tone_analysis.h"

#include <cmath>

double ToneFrequency(const int16_t *samples, size_t frames, int channels, int channel,
                     int sample_rate) {
    // A small hysteresis keeps noise around zero from counting as crossings.
    constexpr int kThreshold = 64;
    long first = -1;
    long last = -1;
    long crossings = 0;
    bool below = false;
    for (size_t i = 0; i < frames; ++i) {
        int s = samples[i * channels + channel];
        if (s < -kThreshold) {
            below = true;
        } else if (s > kThreshold && below) {
            below = false;
            if (first < 0) {
                first = static_cast<long>(i);
            } else {
                ++crossings;
            }
            last = static_cast<long>(i);
        }
    }
    if (crossings < 1 || last <= first) {
        return 0.0;
    }
    return static_cast<double>(crossings) * sample_rate / static_cast<double>(last - first);
}

double ToneLevel(const int16_t *samples, size_t frames, int channels, int channel) {
    if (frames == 0) {
        return 0.0;
    }
    double sum = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        double s = samples[i * channels + channel];
        sum += s * s;
    }
    return std::sqrt(sum / static_cast<double>(frames));
}
