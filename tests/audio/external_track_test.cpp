// The engine's hold on the external audio track: the path request, the
// substitution step of the decode step, repositioning and teardown, and a
// track on a server that stops answering.
#include "audio/external_track.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "audio/audio_decode.h"
#include "audio/audio_loader.h"
#include "audio/audio_volume.h"
#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/tone_analysis.h"
#include "support/wait_for.h"
#include "support/watchdog.h"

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

    // Has the decode step take up the requested path and waits until the
    // track's worker has opened it (or found it cannot).
    void TakeUp() {
        SubstituteExternalTrack(media_.get(), 0);
        ASSERT_TRUE(WaitFor([&] { return ExternalTrackSettled(media_.get()); }, 10));
    }

    // Step once the track has the chunk's samples read ahead.
    std::vector<uint8_t> ReadyStep(int32_t length) {
        EXPECT_TRUE(WaitFor([&] { return ExternalTrackReadyFor(media_.get(), length); }, 10));
        return Step(length);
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
    TakeUp();
    EXPECT_EQ(media_->audio_path_changed.load(), 0);
    EXPECT_EQ(ReadyStep(3764), Track(0, 3764));
    EXPECT_EQ(ReadyStep(4096), Track(3764, 4096));
    EXPECT_EQ(ReadyStep(100), Track(3764 + 4096, 100));
}

TEST_F(ExternalTrackStep, OpensTheTrackAtThePlayPosition) {
    AvLogCapture log;
    media_->published_video_clock = 0.5;
    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    TakeUp();
    EXPECT_EQ(ReadyStep(4096), Track(88200, 4096));
    EXPECT_NE(log.FirstWithPrefix("AudioSeek time_start:500000 time_stamp:500000 size_fifo:0 line:"),
              "");
}

TEST_F(ExternalTrackStep, AppliesTheVolumeAgain) {
    media_->volume = 0.5;
    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    TakeUp();
    std::vector<uint8_t> got = ReadyStep(4096);
    std::vector<uint8_t> expected = Track(0, 4096);
    ApplyVolume(reinterpret_cast<int16_t *>(expected.data()), 2048, 0.5);
    EXPECT_EQ(got, expected);
    EXPECT_NE(got, Track(0, 4096));
}

TEST_F(ExternalTrackStep, TrackEndLeavesSilenceUntilASeekBack) {
    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    TakeUp();
    EXPECT_EQ(ReadyStep(176400 - 1000), Track(0, 176400 - 1000));
    std::vector<uint8_t> expected(4096, 0);
    std::memcpy(expected.data(), track_.data() + 176400 - 1000, 1000);
    EXPECT_EQ(ReadyStep(4096), expected);
    EXPECT_EQ(ReadyStep(4096), std::vector<uint8_t>(4096, 0));
    SeekExternalTrack(media_.get(), 0);
    EXPECT_EQ(ReadyStep(4096), Track(0, 4096));
}

TEST_F(ExternalTrackStep, LateSamplesAreSilenceAndTheTrackKeepsItsPlace) {
    // The server holds back all but the first twelve pieces the worker reads
    // ahead (32768 bytes each); its next read waits for the rest.
    constexpr size_t kHeld = 12 * 32768;
    const std::vector<uint8_t> long_track = ReadWavData(FixturePath("loader_440_44100_4s.wav"));
    ASSERT_EQ(long_track.size(), 4u * 176400);
    HttpServer server(FixturePath("loader_440_44100_4s.wav"));
    ASSERT_TRUE(server.Start());
    server.StallAfter(44 + kHeld);
    Watchdog watchdog(30, "steps while the track's samples are late");
    ASSERT_TRUE(RequestExternalTrack(media_.get(), server.Url("track.wav").c_str()));
    TakeUp();
    ASSERT_TRUE(ExternalTrackAttached(media_.get()));
    ASSERT_TRUE(WaitFor([&] { return ExternalTrackReadyFor(media_.get(), kHeld); }, 10));
    EXPECT_EQ(Step(kAudioBufferBytes),
              std::vector<uint8_t>(long_track.begin(), long_track.begin() + kAudioBufferBytes));
    // Chunks of 8192 bytes up to past what is held: the part not held is
    // silent...
    const size_t left = kHeld - kAudioBufferBytes;
    std::vector<uint8_t> expected;
    for (size_t asked = 8192; asked < left + 8192; asked += 8192) {
        expected.assign(8192, 0);
        const size_t from = kAudioBufferBytes + asked - 8192;
        if (from < kHeld) {
            std::memcpy(expected.data(), long_track.data() + from, std::min<size_t>(8192, kHeld - from));
        }
        EXPECT_EQ(Step(8192), expected) << "at " << from;
    }
    EXPECT_EQ(Step(3000), std::vector<uint8_t>(3000, 0));
    // ...and once the samples come, the track plays on from where the media is.
    const size_t played = kAudioBufferBytes + (left + 8192 - 1) / 8192 * 8192 + 3000;
    server.Resume();
    EXPECT_EQ(ReadyStep(4096),
              std::vector<uint8_t>(long_track.begin() + played, long_track.begin() + played + 4096));
    server.Stop();
}

TEST_F(ExternalTrackStep, EmptyOrUnopenablePathKeepsTheOwnSound) {
    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    TakeUp();
    EXPECT_EQ(ReadyStep(4096), Track(0, 4096));

    ASSERT_TRUE(RequestExternalTrack(media_.get(), ""));
    EXPECT_EQ(Step(4096), Own(4096));
    TakeUp();
    EXPECT_EQ(Step(4096), Own(4096));
    EXPECT_FALSE(ExternalTrackAttached(media_.get()));

    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    TakeUp();
    EXPECT_EQ(ReadyStep(4096), Track(0, 4096));
    ASSERT_TRUE(RequestExternalTrack(media_.get(), "/nonexistent/track.wav"));
    TakeUp();
    EXPECT_EQ(Step(4096), Own(4096));
    EXPECT_FALSE(ExternalTrackAttached(media_.get()));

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
    TakeUp();
    ReadyStep(4096);
    log.Clear();
    SeekExternalTrack(media_.get(), 500000);
    EXPECT_EQ(ReadyStep(4096), Track(88200, 4096));
    EXPECT_NE(log.FirstWithPrefix("AudioSeek time_start:500000 time_stamp:500000 size_fifo:0 line:"),
              "");
}

TEST_F(ExternalTrackStep, ReleaseClosesTheTrack) {
    ASSERT_TRUE(RequestExternalTrack(media_.get(), FixturePath("loader_440_44100_stereo.wav").c_str()));
    TakeUp();
    ReadyStep(4096);
    ASSERT_TRUE(ExternalTrackAttached(media_.get()));
    EXPECT_EQ(EngineRelease(media_.get()), 0u);
    EXPECT_FALSE(ExternalTrackAttached(media_.get()));
    EXPECT_EQ(Step(4096), Own(4096));
    CloseExternalTrack(media_.get());   // nothing attached: nothing to do
    EXPECT_FALSE(ExternalTrackAttached(media_.get()));
}

// How the track's server stops answering.
struct StallCase {
    const char *name;
    int64_t stall_after;   // body bytes sent before the stall; -1: no answer at all
};

const StallCase kStalls[] = {
    {"no answer", -1},
    {"headers only", 0},
    {"stalled after 0.3 s of samples", 44 + 52920},
};

TEST_F(ExternalTrackStep, StalledServerHoldsUpNoCall) {
    for (const StallCase &c : kStalls) {
        SCOPED_TRACE(c.name);
        media_.reset(EngineCreate());
        ASSERT_TRUE(media_);
        HttpServer server(FixturePath("loader_440_44100_stereo.wav"));
        ASSERT_TRUE(server.Start());
        if (c.stall_after < 0) {
            server.StallResponses();
        } else {
            server.StallAfter(c.stall_after);
        }
        ASSERT_TRUE(RequestExternalTrack(media_.get(), server.Url("track.wav").c_str()));
        {
            // The decode step's calls, a seek and the release return while the
            // server holds the track back.
            Watchdog watchdog(20, std::string("calls with a stalled track server: ") + c.name);
            EXPECT_EQ(Step(4096), std::vector<uint8_t>(4096, 0)) << "a track being opened is silent";
            ASSERT_TRUE(WaitFor([&] { return server.RequestCount() > 0; }, 10));
            for (int i = 0; i < 30; ++i) {
                Step(4096);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            SeekExternalTrack(media_.get(), 100000);
            Step(4096);
            EXPECT_EQ(EngineRelease(media_.get()), 0u);
            EXPECT_EQ(Step(4096), Own(4096));
            media_.reset();
        }
        server.Stop();
    }
}

TEST_F(ExternalTrackStep, StalledOpenGivesUpAfterTheTimeOut) {
    HttpServer server(FixturePath("loader_440_44100_stereo.wav"));
    ASSERT_TRUE(server.Start());
    server.StallResponses();
    media_->blocking_timeout = 0.5;
    ASSERT_TRUE(RequestExternalTrack(media_.get(), server.Url("track.wav").c_str()));
    Watchdog watchdog(20, "open of a track on a server that does not answer");
    SubstituteExternalTrack(media_.get(), 0);
    ASSERT_TRUE(WaitFor([&] { return ExternalTrackSettled(media_.get()); }, 10));
    EXPECT_FALSE(ExternalTrackAttached(media_.get()));
    EXPECT_EQ(Step(4096), Own(4096)) << "a track that cannot be opened leaves the own sound";
    server.Stop();
}

}  // namespace
