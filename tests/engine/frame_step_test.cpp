// Stepping picture by picture while paused or stopped, on clips whose
// pictures carry their frame number (H.264 with B-frames, key frames every
// 2 s; in MP4, in a transport stream whose clock starts at 1.48 s, and in
// Matroska written by GStreamer) and whose sound is recorded through a
// push-mode sink: the exact pictures in both directions, across key frames
// and at the ends, the play time, the refusals, and the play that follows
// with its sound.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/time.h>
}

#include "core/clocks.h"
#include "core/error_code.h"
#include "core/player_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/frame_step.h"
#include "engine/open_source.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"
#include "support/numbered_pictures.h"
#include "support/rtsp_server.h"
#include "support/wait_for.h"

namespace {

constexpr int64_t kFrameMicros = 40000;  // 25 pictures per second
const char kClip[] = "numbered_tone_8s.mp4";

int FrameNumber(const PictureRecord *picture) {
    return NumberedBgraFrame(picture->data, picture->width, picture->height, picture->pitch);
}

struct Picture {
    int64_t pts;
    int number;
};

struct Chunk {
    size_t bytes;
    double audio_clock;
};

// A player handle over an engine with the clip open: pictures as BGRA
// through the frame callback, sound through a push-mode sink, both recorded.
class FrameStep : public ::testing::Test {
protected:
    void SetUp() override {
        player_.hMedia = EngineCreate();
        ASSERT_NE(player_.hMedia, nullptr);
        media_ = player_.hMedia;
        media_->frame_mode = kFrameModeBgra;
        media_->frame_callback = &FrameStep::OnPicture;
        media_->audio_sink = &FrameStep::OnAudio;
        media_->callback_user = this;
    }
    void TearDown() override {
        if (media_ != nullptr) {
            media_->abort_request = kAbortHostStop;
            EngineStop(media_);
            EngineDestroy(media_);
        }
    }

    void Open(const std::string &path) { ASSERT_EQ(EngineOpen(path.c_str(), media_), 0u) << path; }

    std::vector<Picture> Pictures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_;
    }
    size_t PictureCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_.size();
    }
    Picture Last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_.empty() ? Picture{-1, -1} : pictures_.back();
    }
    std::vector<Chunk> Chunks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return chunks_;
    }

    // Plays until a few pictures came, pauses, and waits until the pictures
    // under way have settled.
    void PlayAndPause() {
        ASSERT_EQ(Quorvel_Play(&player_), 0u);
        ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 10; }, 20.0));
        ASSERT_EQ(Quorvel_Pause(&player_), 0u);
        size_t seen = PictureCount();
        ASSERT_TRUE(WaitFor(
            [&] {
                const size_t now = PictureCount();
                const bool settled = now == seen;
                seen = now;
                if (!settled) {
                    return false;
                }
                return WaitFor([&] { return PictureCount() != seen; }, 0.3) == false;
            },
            20.0));
    }

    // The host time of picture 0: a clip whose video starts after its sound
    // has its pictures that much later.
    int64_t Offset() const { return offset_; }

    // Steps and checks the picture shown: its number, time and the play time.
    void ExpectStep(int32_t frames, int number) {
        SCOPED_TRACE(testing::Message() << "step " << frames << " to picture " << number);
        const size_t before = PictureCount();
        ASSERT_EQ(Quorvel_StepFrame(&player_, frames), 0u);
        ASSERT_GT(PictureCount(), before) << "the step handed no picture on";
        const Picture shown = Last();
        const int64_t at = Offset() + number * kFrameMicros;
        EXPECT_EQ(shown.number, number);
        EXPECT_NEAR(static_cast<double>(shown.pts), static_cast<double>(at), 1000.0);
        EXPECT_NEAR(static_cast<double>(Quorvel_GetPlayTime(&player_)), static_cast<double>(at), 1000.0);
    }

    static int32_t OnPicture(const PictureRecord *picture, void *user) {
        auto *self = static_cast<FrameStep *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->pictures_.push_back({picture->pts, FrameNumber(picture)});
        return 0;
    }
    static int32_t OnAudio(const uint8_t *, int32_t length, void *user) {
        auto *self = static_cast<FrameStep *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->chunks_.push_back({static_cast<size_t>(length), self->media_->stream->audio_clock.load()});
        return 0;
    }

    AvLogCapture log_;  // the engine logs at debug level
    int64_t offset_ = 0;
    PlayerCtx player_;
    MediaCtx *media_ = nullptr;
    std::mutex mutex_;
    std::vector<Picture> pictures_;
    std::vector<Chunk> chunks_;
};

// The same steps on each container.
struct Clip {
    const char *file;
    int64_t offset;  // host time of picture 0, microseconds
};

class FrameStepFiles : public FrameStep, public ::testing::WithParamInterface<Clip> {
protected:
    void SetUp() override {
        FrameStep::SetUp();
        offset_ = GetParam().offset;
    }
};

TEST_P(FrameStepFiles, StepsWhilePausedShowTheNextAndThePreviousPicturesExactly) {
    Open(FixturePath(GetParam().file));
    PlayAndPause();
    const size_t sounded = Chunks().size();
    const int n = Last().number;
    ASSERT_GE(n, 0);
    ASSERT_LT(n, 140);
    ExpectStep(1, n + 1);
    ExpectStep(1, n + 2);
    ExpectStep(1, n + 3);
    ExpectStep(-2, n + 1);
    // Stepping hands no sound on.
    EXPECT_EQ(Chunks().size(), sounded);
    EXPECT_EQ(media_->status.load(), kStatusPaused);
}

TEST_P(FrameStepFiles, StepsBackCrossKeyFramesAndStopAtTheFirstPicture) {
    Open(FixturePath(GetParam().file));
    PlayAndPause();
    // From just after the key frame at 2 s back over it into the group before.
    ASSERT_EQ(Quorvel_Seek(&player_, Offset() + 51 * kFrameMicros), 0u);
    ASSERT_TRUE(WaitFor([&] { return Last().number == 51 && media_->stream->seek_request.load() == 0 &&
                                     media_->stream->seeking.load() == 0; }, 20.0));
    ExpectStep(-1, 50);
    ExpectStep(-1, 49);
    ExpectStep(-3, 46);
    // Forwards again over the same key frame, from the pictures kept.
    ExpectStep(5, 51);
    EXPECT_GT(SteppedPictureCount(media_), 50u);
    EXPECT_LE(SteppedPictureBytes(media_), kStepCacheBytes);
    // Back to the start: a step past the first picture stays there.
    ExpectStep(-60, 0);
    ExpectStep(-1, 0);
    ExpectStep(2, 2);
}

TEST_P(FrameStepFiles, StepsWhileStoppedStartFromTheShownPictureAndStayAtTheLast) {
    Open(FixturePath(GetParam().file));
    // A seek while stopped shows the key frame at or before its target.
    ASSERT_EQ(Quorvel_Seek(&player_, 7000000), 0u);
    ASSERT_EQ(Last().number, 150);
    ExpectStep(3, 153);
    ExpectStep(50, 199);
    ExpectStep(1, 199);
    ExpectStep(-2, 197);
    EXPECT_EQ(media_->status.load(), kStatusIdle);
}

// A seek into the last group, while paused and while stopped: a transport
// stream seeks by its timestamps and may land after the group's key frame.
TEST_P(FrameStepFiles, SeeksIntoTheLastGroupShowTheirPicture) {
    Open(FixturePath(GetParam().file));
    ASSERT_EQ(Quorvel_Seek(&player_, Offset() + 180 * kFrameMicros), 0u);
    EXPECT_EQ(Last().number, 150);  // while stopped: the key frame before
    PlayAndPause();
    ASSERT_EQ(Quorvel_Seek(&player_, Offset() + 175 * kFrameMicros), 0u);
    EXPECT_TRUE(WaitFor([&] { return Last().number == 175; }, 20.0)) << Last().number;
}

INSTANTIATE_TEST_SUITE_P(Containers, FrameStepFiles,
                         // The transport stream's video starts at 1.48 s, its sound at 1.4587 s.
                         ::testing::Values(Clip{"numbered_tone_8s.mp4", 0}, Clip{"numbered_tone_8s.ts", 21333},
                                           Clip{"numbered_tone_8s_gst.mkv", 0}),
                         [](const ::testing::TestParamInfo<Clip> &info) {
                             std::string name = info.param.file;
                             for (char &c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST_F(FrameStep, PlayAfterStepsPlaysOnFromTheSteppedPictureWithItsSound) {
    struct Case {
        const char *name;
        bool paused;
    };
    for (const Case &c : {Case{"paused", true}, Case{"stopped", false}}) {
        SCOPED_TRACE(c.name);
        Open(FixturePath(kClip));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pictures_.clear();
            chunks_.clear();
        }
        int stepped = 0;
        if (c.paused) {
            PlayAndPause();
            ASSERT_EQ(Quorvel_Seek(&player_, 3000000), 0u);
            ASSERT_TRUE(WaitFor([&] { return Last().number == 75 && media_->stream->seek_request.load() == 0 &&
                                             media_->stream->seeking.load() == 0; }, 20.0));
            ExpectStep(-7, 68);
            stepped = 68;
        } else {
            ASSERT_EQ(Quorvel_Seek(&player_, 3000000), 0u);
            ASSERT_EQ(Last().number, 50);
            ExpectStep(12, 62);
            stepped = 62;
        }
        const size_t pictures_before = PictureCount();
        const size_t chunks_before = Chunks().size();
        ASSERT_EQ(Quorvel_Play(&player_), 0u);
        ASSERT_TRUE(WaitFor([&] { return PictureCount() >= pictures_before + 15 &&
                                         Chunks().size() >= chunks_before + 20; }, 20.0));
        const std::vector<Picture> pictures = Pictures();
        // The run goes on from the stepped picture, in order, none skipped
        // back to before it.
        for (size_t i = pictures_before; i < pictures.size(); ++i) {
            EXPECT_GE(pictures[i].number, stepped) << "picture " << i;
            EXPECT_LE(pictures[i].number, stepped + 60) << "picture " << i;
        }
        EXPECT_LE(pictures[pictures_before].number, stepped + 2);
        // The sound starts at the stepped picture's time and runs on, chunk
        // after chunk.
        const std::vector<Chunk> chunks = Chunks();
        const double at = stepped * kFrameMicros / 1e6;
        ASSERT_GT(chunks.size(), chunks_before + 10);
        EXPECT_NEAR(chunks[chunks_before].audio_clock, at, 0.06);
        for (size_t i = chunks_before + 1; i < chunks_before + 10; ++i) {
            EXPECT_LT(chunks[i].audio_clock - chunks[i - 1].audio_clock, 0.03) << "chunk " << i;
        }
        media_->abort_request = kAbortHostStop;
        ASSERT_EQ(Quorvel_Stop(&player_), 0u);
    }
}

TEST_F(FrameStep, StepsAfterAStopStartFromTheLastPictureAndPlayGoesOnFromThere) {
    Open(FixturePath(kClip));
    ASSERT_EQ(Quorvel_Play(&player_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 10; }, 20.0));
    ASSERT_EQ(Quorvel_Stop(&player_), 0u);
    const int n = Last().number;
    ASSERT_GE(n, 0);
    ExpectStep(2, n + 2);
    ExpectStep(-1, n + 1);
    const size_t before = PictureCount();
    ASSERT_EQ(Quorvel_Play(&player_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= before + 5; }, 20.0));
    EXPECT_EQ(Pictures()[before].number, n + 1);
}

TEST_F(FrameStep, RefusedWhilePlayingWithoutAPictureOrSourceAndForNoFrames) {
    EXPECT_EQ(ErrorKind(Quorvel_StepFrame(nullptr, 1)), kKindInvalid);
    PlayerCtx no_engine;
    EXPECT_EQ(ErrorKind(Quorvel_StepFrame(&no_engine, 1)), kKindInvalid);
    // Nothing open.
    EXPECT_EQ(ErrorKind(Quorvel_StepFrame(&player_, 1)), kKindInvalid);
    // Open, but no picture shown yet.
    Open(FixturePath(kClip));
    EXPECT_EQ(ErrorKind(Quorvel_StepFrame(&player_, 1)), kKindInvalid);
    EXPECT_EQ(PictureCount(), 0u);
    ASSERT_EQ(Quorvel_Play(&player_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 3; }, 20.0));
    EXPECT_EQ(ErrorKind(Quorvel_StepFrame(&player_, 1)), kKindInvalid);
    EXPECT_EQ(ErrorKind(Quorvel_StepFrame(&player_, -1)), kKindInvalid);
    EXPECT_EQ(media_->status.load(), kStatusPlaying);
    ASSERT_EQ(Quorvel_Pause(&player_), 0u);
    EXPECT_EQ(ErrorKind(Quorvel_StepFrame(&player_, 0)), kKindInvalid);
    EXPECT_EQ(Quorvel_StepFrame(&player_, 1), 0u);
}

TEST_F(FrameStep, RefusedForALiveSource) {
    RtspServer server;
    ASSERT_TRUE(server.Start());
    Open(server.LiveUrl());
    ASSERT_EQ(Quorvel_Play(&player_), 0u);
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= 3; }, 30.0));
    ASSERT_EQ(Quorvel_Pause(&player_), 0u);
    EXPECT_EQ(ErrorKind(Quorvel_StepFrame(&player_, 1)), kKindInvalid);
    EXPECT_EQ(ErrorKind(Quorvel_StepFrame(&player_, -1)), kKindInvalid);
}

}  // namespace
