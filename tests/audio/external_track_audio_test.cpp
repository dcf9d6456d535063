// Playing an external audio track in place of the media's own sound, checked
// by what SDL's disk audio device played.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quorvel.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"
#include "support/tone_analysis.h"
#include "support/wait_for.h"
#include "support/x11_window.h"

namespace {

constexpr int kRate = 44100;
constexpr size_t kWindowFrames = 2205;   // 50 ms

void Wait(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A player on a real window whose device output goes to a file of its own.
class PlayedSound {
public:
    explicit PlayedSound(const std::string &media) : window_(160, 120) {
        output_ = dir_.File("played.raw");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", output_.c_str(), 1);
        if (!window_.ok()) {
            return;
        }
        player_ = Quorvel_Create(window_.handle());
        if (player_ != nullptr && Quorvel_OpenFile(player_, media.c_str()) != 0) {
            Quorvel_Close(player_);
            player_ = nullptr;
        }
    }
    ~PlayedSound() { Finish(); }

    PlayerCtx *player() const { return player_; }

    // Closes the player and returns the segments of what the device played,
    // from the first sound on.
    std::vector<ToneSegment> Finish() {
        if (player_ != nullptr) {
            Quorvel_Close(player_);
            player_ = nullptr;
        }
        std::vector<int16_t> pcm = ReadPcmFile(output_);
        std::vector<ToneSegment> segments =
            ToneSegments(pcm.data(), pcm.size() / 2, 2, 0, kRate, kWindowFrames);
        while (!segments.empty() && segments.front().frequency == 0.0) {
            segments.erase(segments.begin());
        }
        return segments;
    }

private:
    ScratchDir dir_;
    TestWindow window_;
    std::string output_;
    PlayerCtx *player_ = nullptr;
};

// The tones in the order they were played, silence included, each once per
// stretch.
std::vector<double> Tones(const std::vector<ToneSegment> &segments) {
    std::vector<double> tones;
    for (const ToneSegment &s : segments) {
        tones.push_back(s.frequency == 0.0 ? 0.0 : std::round(s.frequency / 20.0) * 20.0);
    }
    return tones;
}

std::vector<ToneSegment> WithoutTrailingSilence(std::vector<ToneSegment> segments) {
    while (!segments.empty() && segments.back().frequency == 0.0) {
        segments.pop_back();
    }
    return segments;
}

double SecondsOf(const std::vector<ToneSegment> &segments, double frequency) {
    double total = 0.0;
    for (const ToneSegment &s : segments) {
        if ((frequency == 0.0 && s.frequency == 0.0) ||
            (frequency > 0.0 && std::fabs(s.frequency - frequency) < 0.04 * frequency)) {
            total += s.seconds;
        }
    }
    return total;
}

TEST(ExternalTrackPlayback, SwitchesToTheTrackAndBack) {
    PlayedSound sound(FixturePath("ramp_sine440_4s.mp4"));
    ASSERT_NE(sound.player(), nullptr);
    PlayerCtx *player = sound.player();
    ASSERT_EQ(Quorvel_Play(player), 0u);
    Wait(0.6);
    const int64_t switched_on = Quorvel_GetPlayTime(player);
    ASSERT_EQ(Quorvel_SetAudioPath(player, FixturePath("ext_track_880_2s.wav").c_str()), 0u);
    Wait(0.6);
    const int64_t switched_off = Quorvel_GetPlayTime(player);
    ASSERT_EQ(Quorvel_SetAudioPath(player, ""), 0u);
    Wait(0.5);
    ASSERT_EQ(Quorvel_SetAudioPath(player, "/nonexistent/track.wav"), 0u);
    Wait(0.5);
    const int64_t at_end = Quorvel_GetPlayTime(player);
    // The device plays silence while the player closes.
    std::vector<ToneSegment> segments = WithoutTrailingSilence(sound.Finish());

    EXPECT_EQ(Tones(segments), (std::vector<double>{440.0, 880.0, 440.0}))
        << DescribeSegments(segments);
    // The track played for as long as the media's clock ran while it was
    // attached, and the clock ran on through the switches.
    EXPECT_NEAR(SecondsOf(segments, 880.0), static_cast<double>(switched_off - switched_on) / 1e6, 0.2)
        << DescribeSegments(segments);
    EXPECT_GT(at_end - switched_off, 500000);
}

TEST(ExternalTrackPlayback, FollowsTheMediaSeeksAndStop) {
    AvLogCapture log;
    PlayedSound sound(FixturePath("ramp_sine440_4s.mp4"));
    ASSERT_NE(sound.player(), nullptr);
    PlayerCtx *player = sound.player();
    // The track's tone is 300 + 100 s Hz in second s.
    ASSERT_EQ(Quorvel_SetAudioPath(player, FixturePath("loader_rising_300_600.ts").c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player), 0u);
    Wait(0.5);
    // Quick seeks while playing, then one that stays.
    for (int64_t target : {1500000, 500000, 3000000}) {
        ASSERT_EQ(Quorvel_Seek(player, target), 0u);
        Wait(0.05);
    }
    ASSERT_EQ(Quorvel_Seek(player, 2000000), 0u);
    Wait(0.6);
    log.Clear();
    ASSERT_EQ(Quorvel_Stop(player), 0u);
    // The track's worker carries out the stop's rewind.
    EXPECT_TRUE(WaitFor([&] { return log.FirstWithPrefix("AudioSeek time_start:0 time_stamp:1400000 ") != ""; }, 10));
    // After the stop the device plays silence until it is closed.
    std::vector<ToneSegment> segments = WithoutTrailingSilence(sound.Finish());

    std::vector<double> tones = Tones(segments);
    ASSERT_GE(tones.size(), 2u) << DescribeSegments(segments);
    EXPECT_EQ(tones.front(), 300.0) << DescribeSegments(segments);
    // The track's second at 2 s; its neighbours are 100 Hz away. On a busy
    // machine windows around the switch from the previous seek's tone can
    // join the segment and pull its mean by a few per cent.
    // The media's own sound resumes a little after the target, and the track
    // with it: its second at 2 s, then possibly the start of its next second.
    std::vector<ToneSegment> tail = segments;
    if (tail.size() >= 3 && std::fabs(tail.back().frequency - 600.0) < 25.0) {
        tail.pop_back();
    }
    EXPECT_NEAR(tail.back().frequency, 500.0, 25.0) << DescribeSegments(segments);
    EXPECT_GE(tail.back().seconds, 0.3) << DescribeSegments(segments);
    EXPECT_EQ(SecondsOf(segments, 440.0), 0.0) << DescribeSegments(segments);
}

TEST(ExternalTrackPlayback, ShortTrackLeavesSilenceWhileTheClockRuns) {
    PlayedSound sound(FixturePath("ramp_sine440_4s.mp4"));
    ASSERT_NE(sound.player(), nullptr);
    PlayerCtx *player = sound.player();
    ASSERT_EQ(Quorvel_SetAudioPath(player, FixturePath("ext_track_880_1s.wav").c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player), 0u);
    for (int i = 0; i < 400 && Quorvel_GetPlayTime(player) < 1800000; ++i) {
        Wait(0.01);
    }
    EXPECT_GE(Quorvel_GetPlayTime(player), 1800000);
    std::vector<ToneSegment> segments = sound.Finish();

    ASSERT_EQ(Tones(segments), (std::vector<double>{880.0, 0.0})) << DescribeSegments(segments);
    EXPECT_NEAR(segments[0].seconds, 1.0, 0.1) << DescribeSegments(segments);
    EXPECT_GT(segments[1].seconds, 0.4) << DescribeSegments(segments);
}

}  // namespace
