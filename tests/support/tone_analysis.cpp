#include "support/tone_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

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

double WindowedToneAmplitude(const int16_t *samples, size_t frames, int channels, int channel,
                             int sample_rate, double frequency) {
    if (frames < 2 || sample_rate <= 0) {
        return 0.0;
    }
    double re = 0.0;
    double im = 0.0;
    double weights = 0.0;
    const double step = 2.0 * M_PI * frequency / sample_rate;
    for (size_t i = 0; i < frames; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(frames - 1));
        const double s = hann * samples[i * channels + channel];
        re += s * std::cos(step * static_cast<double>(i));
        im -= s * std::sin(step * static_cast<double>(i));
        weights += hann;
    }
    return 2.0 * std::sqrt(re * re + im * im) / weights;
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

double ToneAmplitude(const int16_t *samples, size_t frames, int channels, int channel,
                     int sample_rate, double frequency) {
    if (frames == 0 || sample_rate <= 0) {
        return 0.0;
    }
    const double step = 2.0 * M_PI * frequency / sample_rate;
    double in_phase = 0.0;
    double quadrature = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double s = samples[i * channels + channel];
        in_phase += s * std::cos(step * static_cast<double>(i));
        quadrature += s * std::sin(step * static_cast<double>(i));
    }
    return 2.0 * std::hypot(in_phase, quadrature) / static_cast<double>(frames);
}

std::vector<ToneSegment> ToneSegments(const int16_t *samples, size_t frames, int channels,
                                      int channel, int sample_rate, size_t window_frames,
                                      double silence_level) {
    struct Window {
        double frequency;
        int count;
    };
    std::vector<Window> runs;
    for (size_t at = 0; at + window_frames <= frames; at += window_frames) {
        const int16_t *window = samples + at * channels;
        double frequency = 0.0;
        if (ToneLevel(window, window_frames, channels, channel) >= silence_level) {
            frequency = ToneFrequency(window, window_frames, channels, channel, sample_rate);
        }
        bool same = !runs.empty() &&
                    ((frequency == 0.0 && runs.back().frequency == 0.0) ||
                     (frequency > 0.0 && runs.back().frequency > 0.0 &&
                      std::fabs(frequency - runs.back().frequency) <= 0.04 * frequency));
        if (same) {
            ++runs.back().count;
        } else {
            runs.push_back({frequency, 1});
        }
    }
    std::vector<ToneSegment> segments;
    for (const Window &run : runs) {
        if (run.count < 2) {
            continue;
        }
        double seconds = static_cast<double>(run.count * window_frames) / sample_rate;
        bool same = !segments.empty() &&
                    ((run.frequency == 0.0 && segments.back().frequency == 0.0) ||
                     (run.frequency > 0.0 && segments.back().frequency > 0.0 &&
                      std::fabs(run.frequency - segments.back().frequency) <= 0.04 * run.frequency));
        if (same) {
            segments.back().seconds += seconds;
        } else {
            segments.push_back({run.frequency, seconds});
        }
    }
    return segments;
}

std::string DescribeSegments(const std::vector<ToneSegment> &segments) {
    std::string text;
    char part[64];
    for (const ToneSegment &s : segments) {
        if (s.frequency == 0.0) {
            std::snprintf(part, sizeof part, "%ssilence %.2f s", text.empty() ? "" : ", ", s.seconds);
        } else {
            std::snprintf(part, sizeof part, "%s%.0f Hz %.2f s", text.empty() ? "" : ", ",
                          s.frequency, s.seconds);
        }
        text += part;
    }
    return text;
}

std::vector<int16_t> ReadPcmFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::vector<uint8_t> ReadWavData(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 12;
    while (at + 8 <= file.size()) {
        uint32_t length;
        std::memcpy(&length, &file[at + 4], 4);
        if (std::memcmp(&file[at], "data", 4) == 0) {
            const size_t end = std::min(file.size(), at + 8 + static_cast<size_t>(length));
            return std::vector<uint8_t>(file.begin() + at + 8, file.begin() + end);
        }
        at += 8 + length + (length & 1);
    }
    return {};
}

std::vector<int16_t> Audible(const std::vector<int16_t> &pcm) {
    size_t first = 0;
    while (first + 1 < pcm.size() && pcm[first] == 0 && pcm[first + 1] == 0) {
        first += 2;
    }
    const size_t begin = first + 2 * 2205;
    if (begin >= pcm.size()) {
        return {};
    }
    const size_t end = std::min(pcm.size(), begin + 2 * 13230);
    return std::vector<int16_t>(pcm.begin() + static_cast<long>(begin), pcm.begin() + static_cast<long>(end));
}
