// The band levels of the engine's spectrum and the history that hands the
// render thread the levels of the sound heard at a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/device_buffer.h"
#include "core/spectrum_history.h"

namespace {

// Band levels of 512 frames of a stereo sine of the frequency and amplitude
// (of full scale).
std::vector<float> LevelsOfSine(double hertz, double amplitude) {
    std::vector<int16_t> pcm(512 * 2);
    for (size_t i = 0; i < 512; ++i) {
        const auto v = static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hertz * i / 44100.0)));
        pcm[2 * i] = v;
        pcm[2 * i + 1] = v;
    }
    float values[kSpectrumValues];
    EXPECT_TRUE(ComputeSpectrum(reinterpret_cast<const uint8_t *>(pcm.data()), values));
    std::vector<float> levels(kSpectrumBands);
    SpectrumBandLevels(values, levels.data());
    return levels;
}

TEST(SpectrumBands, StrongestBandHoldsTheTone) {
    for (double hertz : {200.0, 440.0, 1000.0, 3000.0, 6000.0, 12000.0, 18000.0}) {
        SCOPED_TRACE(hertz);
        const std::vector<float> levels = LevelsOfSine(hertz, 0.3);
        const auto strongest = std::max_element(levels.begin(), levels.end()) - levels.begin();
        EXPECT_EQ(strongest, SpectrumBandOfFrequency(hertz));
        EXPECT_GT(levels[static_cast<size_t>(strongest)], 0.5f);
        EXPECT_LE(levels[static_cast<size_t>(strongest)], 1.0f);
    }
    // Bands rise with the frequency, and silence is at the floor.
    EXPECT_LT(SpectrumBandOfFrequency(100.0), SpectrumBandOfFrequency(1000.0));
    EXPECT_LT(SpectrumBandOfFrequency(1000.0), SpectrumBandOfFrequency(10000.0));
    EXPECT_EQ(SpectrumBandOfFrequency(30000.0), -1);
    for (float level : LevelsOfSine(1000.0, 0.0)) {
        EXPECT_EQ(level, 0.0f);
    }
}

TEST(SpectrumHistory, GivesTheNewestBufferStartedByTheClock) {
    SpectrumHistory history;
    float a[kSpectrumBands] = {0.25f};
    float b[kSpectrumBands] = {0.75f};
    float out[kSpectrumBands] = {};
    EXPECT_FALSE(history.LevelsAt(1.0, 0.25, out));
    history.Record(1.0, a);
    history.Record(1.1, b);
    struct Case {
        double clock;
        bool found;
        float first;
    };
    const Case cases[] = {{0.99, false, 0.0f}, {1.0, true, 0.25f}, {1.05, true, 0.25f},
                          {1.1, true, 0.75f},  {1.3, true, 0.75f}, {1.4, false, 0.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clock);
        out[0] = -1.0f;
        EXPECT_EQ(history.LevelsAt(c.clock, 0.25, out), c.found);
        if (c.found) {
            EXPECT_EQ(out[0], c.first);
        }
    }
    // The ring keeps the newest buffers only; a clear forgets them all.
    for (int i = 0; i < 200; ++i) {
        history.Record(2.0 + i * 0.01, a);
    }
    EXPECT_FALSE(history.LevelsAt(1.1, 0.25, out));
    EXPECT_TRUE(history.LevelsAt(3.995, 0.25, out));
    history.Clear();
    EXPECT_FALSE(history.LevelsAt(3.995, 0.25, out));
}

}  // namespace
