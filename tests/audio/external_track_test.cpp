// The engine's hold on the external audio track: the path request, the
// substitution step of the decode step, repositioning and teardown.
#include "audio/external_track.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_decode.h"
#include "audio/audio_loader.h"
#include "engine/media_ctx.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"
#include "support/tone_analysis.h"

namespace {

struct EngineCloser {
    void operator()(MediaCtx *media) const { EngineDestroy(media); }
};
using EngineHolder = std::unique_ptr<MediaCtx, EngineCloser>;

class ExternalTrackStep : public ::testing::Test {
protected:
    void SetUp() override {
        media_.reset(EngineCreate());
        ASSERT_TRUE(media_);
        track_ = ReadWavData(FixturePath("loader_440_44100_stereo.wav"));
        ASSERT_EQ(track_.size(), 176400u);
    }

    // Fills the chunk with the media's "own" samples, runs the step and
    // returns the chunk.
    std::vector<uint8_t> Step(int32_t length) {
        uint8_t *buffer = media_->stream->audio_buffer;
        std::memset(buffer, 0x11, static_cast<size_t>(length));
        SubstituteExternalTrack(media_.get(), length);
        return std::vector<uint8_t>(buffer, buffer + length);
    }

    std::vector<uint8_t> Own(int32_t length) const { return std::vector<uint8_t>(length, 0x11); }
    std::vector<uint8_t> Track(size_t from, size_t length) const {
        return std::vector<uint8_t>(track_.begin() + from, track_.begin() + from + length);
    }

    EngineHolder media_;
    std::vector<uint8_t> track_;
};

TEST_F(ExternalTrackStep, ReplacesEachChunkByTheTrackAtItsLength) {
    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    EXPECT_EQ(Step(3764), Track(0, 3764));
    EXPECT_EQ(media_->audio_path_changed.load(), 0);
    EXPECT_EQ(Step(4096), Track(3764, 4096));
    EXPECT_EQ(Step(100), Track(3764 + 4096, 100));
}

TEST_F(ExternalTrackStep, OpensTheTrackAtThePlayPosition) {
    AvLogCapture log;
    media_->published_video_clock = 0.5;
    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    EXPECT_EQ(Step(4096), Track(88200, 4096));
    EXPECT_NE(log.FirstWithPrefix("AudioSeek time_start:500000 time_stamp:500000 size_fifo:0 line:"),
              "");
}

TEST_F(ExternalTrackStep, AppliesTheVolumeAgain) {
    media_->volume = 0.5;
    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    std::vector<uint8_t> got = Step(4096);
    std::vector<uint8_t> expected = Track(0, 4096);
    ApplyVolume(reinterpret_cast<int16_t *>(expected.data()), 2048, 0.5);
    EXPECT_EQ(got, expected);
    EXPECT_NE(got, Track(0, 4096));
}

TEST_F(ExternalTrackStep, TrackEndLeavesSilenceUntilASeekBack) {
    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    EXPECT_EQ(Step(176400 - 1000), Track(0, 176400 - 1000));
    std::vector<uint8_t> expected(4096, 0);
    std::memcpy(expected.data(), track_.data() + 176400 - 1000, 1000);
    EXPECT_EQ(Step(4096), expected);
    EXPECT_EQ(Step(4096), std::vector<uint8_t>(4096, 0));
    SeekExternalTrack(media_.get(), 0);
    EXPECT_EQ(Step(4096), Track(0, 4096));
}

TEST_F(ExternalTrackStep, EmptyOrUnopenablePathKeepsTheOwnSound) {
    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    EXPECT_EQ(Step(4096), Track(0, 4096));

    ASSERT_TRUE(RequestExternalTrack(media_.get(), ""));
    EXPECT_EQ(Step(4096), Own(4096));
    EXPECT_EQ(media_->audio_loader, nullptr);

    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    EXPECT_EQ(Step(4096), Track(0, 4096));
    ASSERT_TRUE(RequestExternalTrack(media_.get(), "/nonexistent/track.wav"));
    EXPECT_EQ(Step(4096), Own(4096));
    EXPECT_EQ(media_->audio_loader, nullptr);

    ASSERT_TRUE(RequestExternalTrack(media_.get(), nullptr));
    EXPECT_EQ(media_->audio_path[0], '\0');
    EXPECT_EQ(media_->audio_path_changed.load(), 1);
}

TEST_F(ExternalTrackStep, RefusesAPathThatDoesNotFit) {
    ASSERT_TRUE(RequestExternalTrack(media_.get(), "/music/a.wav"));
    media_->audio_path_changed = 0;
    const std::string too_long(kPathBytes, 'a');
    EXPECT_FALSE(RequestExternalTrack(media_.get(), too_long.c_str()));
    EXPECT_STREQ(media_->audio_path, "/music/a.wav");
    EXPECT_EQ(media_->audio_path_changed.load(), 0);
    EXPECT_FALSE(RequestExternalTrack(nullptr, "/music/a.wav"));
}

TEST_F(ExternalTrackStep, SeekReachesTheAttachedTrackOnly) {
    AvLogCapture log;
    SeekExternalTrack(media_.get(), 500000);
    EXPECT_EQ(log.CountWithPrefix("AudioSeek"), 0u);

    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    Step(4096);
    log.Clear();
    SeekExternalTrack(media_.get(), 500000);
    EXPECT_NE(log.FirstWithPrefix("AudioSeek time_start:500000 time_stamp:500000 size_fifo:0 line:"),
              "");
    EXPECT_EQ(Step(4096), Track(88200, 4096));
}

TEST_F(ExternalTrackStep, ReleaseClosesTheTrack) {
    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    Step(4096);
    ASSERT_NE(media_->audio_loader, nullptr);
    EXPECT_EQ(EngineRelease(media_.get()), 0u);
    EXPECT_EQ(media_->audio_loader, nullptr);
    CloseExternalTrack(media_.get());   // nothing attached: nothing to do
    EXPECT_EQ(media_->audio_loader, nullptr);
}

}  // namespace
