// The spectrum of the sound by the time it is heard: the audio thread records
// band levels of each device buffer, stamped with the heard clock at which
// that buffer starts to play; the render thread takes the levels of what is
// heard now. A small ring under its own lock: the audio side only copies a
// few dozen values into it.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

// Bands of the visualisation, log-spaced over the spectrum's bins.
constexpr int kSpectrumBands = 32;

// Band levels in 0..1 from the 512 packed values of the engine's spectrum
// (0 Hz, Nyquist, then real and imaginary part of bins 1 to 255): the
// strongest bin of each band, on a decibel scale.
void SpectrumBandLevels(const float values[512], float levels[kSpectrumBands]);

// The band whose bins hold the frequency (Hz, at 44100 Hz); -1 outside them.
int32_t SpectrumBandOfFrequency(double hertz);

class SpectrumHistory {
public:
    // Audio thread: the levels of a buffer whose sound starts at clock.
    void Record(double clock, const float levels[kSpectrumBands]);
    // The levels of the newest buffer that started at or before clock and
    // not more than max_age seconds before it; false when there is none.
    bool LevelsAt(double clock, double max_age, float levels[kSpectrumBands]) const;
    // Forgets every buffer (a new source, a seek).
    void Clear();

private:
    struct Entry {
        double clock = 0.0;
        std::array<float, kSpectrumBands> levels{};
    };
    static constexpr int kEntries = 64;
    mutable std::mutex mutex_;
    std::array<Entry, kEntries> entries_{};
    int32_t next_ = 0;
    int32_t count_ = 0;
};
