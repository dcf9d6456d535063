// The device callback's work (FillAudioBuffer and the decode step) never waits
// for packets: with none queued it hands silence and returns, whether the
// packets are late or the reader has left without marking the end of the
// input, and the host's calls after it return.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "audio/audio_device.h"
#include "engine/demux_thread.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "support/fixtures.h"
#include "support/wait_for.h"
#include "support/watchdog.h"

namespace {

constexpr int32_t kCallBytes = 4096;   // one device buffer

class AudioStepWait : public ::testing::Test {
protected:
    void TearDown() override {
        if (media_ != nullptr) {
            media_->abort_request = kAbortHostStop;
            EngineStop(media_);
            EngineDestroy(media_);
        }
    }

    // Opens and plays with the audio pulled by the test as the device would.
    void Play(const char *name) {
        media_ = EngineCreate();
        ASSERT_NE(media_, nullptr);
        media_->device_mode = 1;
        media_->frame_mode = kFrameModeBgra;
        media_->frame_callback = [](const PictureRecord *, void *) { return int32_t{0}; };
        ASSERT_EQ(EngineOpen(FixturePath(name).c_str(), media_), 0u) << name;
        ASSERT_EQ(EnginePlay(media_), 0u);
    }

    // One device callback's worth; true when it was all silence.
    bool Pull() {
        std::vector<uint8_t> buffer(kCallBytes, 0x55);
        EXPECT_EQ(FillAudioBuffer(media_, buffer.data(), kCallBytes), 0u);
        return std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; });
    }

    MediaCtx *media_ = nullptr;
};

TEST_F(AudioStepWait, LatePacketsGiveSilenceAndTheStopReturns) {
    // The audio ends after 1 s; the reader holds the video back, so no end
    // of the input comes for a long while.
    Play("video60s_audio1s.mp4");
    Watchdog watchdog(30, "device callbacks while the audio packets are late");
    // Pulled as the device does until the whole second of audio has played
    // (the packets come as the reader gets to them)...
    ASSERT_TRUE(WaitFor([&] { return Pull() && media_->published_audio_clock.load() > 0.95; }, 20))
        << "audio clock " << media_->published_audio_clock.load();
    // ...then silence: no packet comes, and none is waited for.
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(Pull()) << i;
    }
    EXPECT_EQ(media_->end_of_input.load(), 0);
    EXPECT_EQ(media_->status.load(), kStatusPlaying);
    // The clock stands at the end of the audio.
    EXPECT_NEAR(media_->published_audio_clock.load(), 1.0, 0.05);
    media_->abort_request = kAbortHostStop;
    EXPECT_EQ(EngineStop(media_), 0u);
}

TEST_F(AudioStepWait, ReaderGoneWithoutEndOfInputGivesSilence) {
    Play("ramp_sine440_4s.mp4");
    // The reader holds back once both queues are ample; the request below
    // must find it there, not inside a read, which a time-out ends with the
    // end of the input marked.
    int32_t audio = -1;
    int32_t video = -1;
    int steady = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            const int32_t a = media_->stream->audio_queue.count.load();
            const int32_t v = media_->stream->video_queue.count.load();
            steady = a == audio && v == video && a > kLocalAmpleCount && v > kLocalAmpleCount ? steady + 1 : 0;
            audio = a;
            video = v;
            return steady >= 5;
        },
        10));
    // As after a time-out in a seek: the reader leaves through the top of its
    // loop with the abort request set, and marks no end of the input.
    media_->abort_request = kAbortTimedOut;
    ASSERT_TRUE(WaitFor([&] { return media_->read_ended.load() != 0; }, 10));
    ASSERT_EQ(media_->end_of_input.load(), 0);
    Watchdog watchdog(30, "device callbacks after the reader left");
    for (int i = 0; i < 200; ++i) {
        Pull();
    }
    EXPECT_TRUE(Pull());
    EXPECT_EQ(media_->status.load(), kStatusPlaying);
    media_->abort_request = kAbortHostStop;
    EXPECT_EQ(EngineStop(media_), 0u);
}

TEST_F(AudioStepWait, PausedStepHandsSilence) {
    Play("ramp_sine440_4s.mp4");
    Watchdog watchdog(30, "device callbacks of a paused run");
    ASSERT_TRUE(WaitFor([&] { return !Pull(); }, 10)) << "the run plays sound";
    const double clock = media_->stream->audio_clock.load();
    media_->status = kStatusPaused;
    Pull();   // what the last chunk left over
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(Pull());
    }
    EXPECT_EQ(media_->stream->audio_clock.load(), clock) << "the paused clock stands";
    media_->status = kStatusPlaying;
    EXPECT_TRUE(WaitFor([&] { return !Pull(); }, 10)) << "sound again after the pause";
}

}  // namespace
