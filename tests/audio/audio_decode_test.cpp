// The pure pieces of the audio decode step: volume, tempo percentage, the
// audio clock, and the tempo processor working on real samples.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/audio_decode.h"
#include "audio/audio_volume.h"
#include "support/tone_analysis.h"

namespace {

struct VolumeCase {
    double factor;
    int16_t in;
    int16_t out;
};

TEST(Volume, ScalesRoundsAndClips) {
    const VolumeCase cases[] = {
        {0.5, 3, 2},          {0.5, -3, -1},         {0.5, 20000, 10000}, {2.0, 20000, 32767},
        {2.0, -20000, -32768}, {2.0, 100, 200},       {0.0, 1234, 0},       {1.5, -32768, -32768},
    };
    for (const VolumeCase &c : cases) {
        int16_t sample = c.in;
        ApplyVolume(&sample, 1, c.factor);
        EXPECT_EQ(sample, c.out) << "factor " << c.factor << " sample " << c.in;
    }
}

TEST(Volume, UnityLeavesSamplesBitExact) {
    // At 1.0 nothing is rounded: odd values that the 1/256 step would move stay.
    std::vector<int16_t> samples = {-32768, -3, -1, 1, 3, 255, 32767};
    const std::vector<int16_t> before = samples;
    ApplyVolume(samples.data(), static_cast<int32_t>(samples.size()), 1.0);
    EXPECT_EQ(samples, before);
}

TEST(Tempo, WholePercentOfTheSpeed) {
    const struct {
        double speed;
        int32_t percent;
    } cases[] = {{1.5, 50}, {2.0, 100}, {1.255, 25}, {0.5, -50}, {0.75, -25}, {1.0, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(TempoPercent(c.speed), c.percent) << c.speed;
    }
}

TEST(Tempo, DoubleRateHalvesLengthAndDoublesPitch) {
    auto tempo = CreateTempoProcessor(100);
    ASSERT_TRUE(tempo);
    tempo->setChannels(2);
    tempo->setSampleRate(44100);
    // Two seconds of 440 Hz, stereo.
    const int frames = 2 * 44100;
    std::vector<float> in(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        in[2 * i] = in[2 * i + 1] = 0.5f * std::sin(2.0 * M_PI * 440.0 * i / 44100.0);
    }
    tempo->putSamples(in.data(), frames);
    tempo->flush();
    std::vector<float> out(in.size());
    const unsigned got = tempo->receiveSamples(out.data(), frames);
    EXPECT_NEAR(got, frames / 2, frames / 20);
    std::vector<int16_t> pcm(static_cast<size_t>(got) * 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<int16_t>(out[i] * 32767.0f);
    }
    EXPECT_NEAR(ToneFrequency(pcm.data() + got / 10 * 2, got - got / 5, 2, 0, 44100), 880.0, 10.0);
}

TEST(AudioClock, TimestampsCarryTheDelayAndTheSpeed) {
    const int32_t tenth = 4410 * 4;   // 0.1 s of device audio
    // A frame stamped 10 s at speed 2 is at 5 s, plus the delay.
    EXPECT_DOUBLE_EQ(NextAudioClock(0.0, true, 10.0, tenth, 2.0, 0.25), 5.25);
    // Without a timestamp the clock moves by the chunk's playing time only.
    EXPECT_DOUBLE_EQ(NextAudioClock(1.0, false, 0.0, tenth, 1.0, 0.25), 1.1);
    EXPECT_DOUBLE_EQ(NextAudioClock(1.0, false, 0.0, tenth, 2.0, 0.25), 1.05);
    // A negative timestamp continues from the clock, also without the delay.
    EXPECT_DOUBLE_EQ(NextAudioClock(1.0, true, -0.02, tenth, 2.0, 0.25), 1.05);
}

}  // namespace
