// What an active subtitle does to playback, on the engine run headless: the
// rotation moves into the video filter graph, and a chosen subtitle stream's
// packets are collected in the subtitle queue.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "subtitle/subtitle_settings.h"
#include "support/fixtures.h"
#include "support/wait_for.h"

namespace {

struct Shape {
    int32_t width;
    int32_t height;
    int32_t angle;
};

class SubtitlePlayback : public ::testing::Test {
protected:
    void TearDown() override { Close(); }

    // What the host stop and close do.
    void Close() {
        if (media_ != nullptr) {
            media_->abort_request = kAbortHostStop;
            EXPECT_EQ(EngineStop(media_), 0u);
            EngineDestroy(media_);
            media_ = nullptr;
        }
        ClearShapes();
    }

    void Open(const std::string &fixture, int32_t frameMode) {
        media_ = EngineCreate();
        ASSERT_NE(media_, nullptr);
        media_->frame_mode = frameMode;
        media_->frame_callback = &SubtitlePlayback::OnPicture;
        media_->audio_sink = &SubtitlePlayback::OnAudio;
        media_->callback_user = this;
        ASSERT_EQ(EngineOpen(FixturePath(fixture).c_str(), media_), 0u) << fixture;
    }

    std::vector<Shape> Shapes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return shapes_;
    }
    void ClearShapes() {
        std::lock_guard<std::mutex> lock(mutex_);
        shapes_.clear();
    }

    static int32_t OnPicture(const PictureRecord *picture, void *user) {
        auto *self = static_cast<SubtitlePlayback *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->shapes_.push_back({picture->width, picture->height, picture->angle});
        return 0;
    }
    static int32_t OnAudio(const uint8_t *, int32_t, void *) { return 0; }

    MediaCtx *media_ = nullptr;
    std::mutex mutex_;
    std::vector<Shape> shapes_;
};

}  // namespace

TEST_F(SubtitlePlayback, PackedPicturesTurnedInTheGraphLeaveNothingToTheRenderer) {
    Open("h264_aac_320x240_2s.mp4", kFrameModeYuv);
    const std::string text = "1\n00:00:00,000 --> 00:00:05,000\nHello\n";
    ASSERT_EQ(SetSubtitleMemory(media_, text.data(), static_cast<int32_t>(text.size()), 1), 0u);
    media_->user_angle = 90;
    ASSERT_EQ(EnginePlay(media_), 0u);

    ASSERT_TRUE(WaitFor([&] { return Shapes().size() >= 3; }, 10.0));
    for (const Shape &shape : Shapes()) {
        EXPECT_EQ(shape.width, 240);
        EXPECT_EQ(shape.height, 320);
        EXPECT_EQ(shape.angle, 0);
    }

    // No subtitle any more: pictures keep their shape and the record carries
    // the rotation for the renderer.
    ASSERT_EQ(SetSubtitleStreamIndex(media_, -1), 0u);
    ASSERT_TRUE(WaitFor([&] { return !Shapes().empty() && Shapes().back().width == 320; }, 10.0));
    ClearShapes();
    ASSERT_TRUE(WaitFor([&] { return Shapes().size() >= 2; }, 10.0));
    for (const Shape &shape : Shapes()) {
        EXPECT_EQ(shape.width, 320);
        EXPECT_EQ(shape.height, 240);
        EXPECT_EQ(shape.angle, 90);
    }
}

TEST_F(SubtitlePlayback, AChosenSubtitleStreamFillsTheSubtitleQueue) {
    // Streams: 0 video, 1 and 2 audio, 3 subtitles (one cue "Hello").
    Open("open_tracks.mkv", kFrameModeBgra);
    StreamState *is = media_->stream.get();
    ASSERT_EQ(SetSubtitleStreamIndex(media_, 3), 0u);
    ASSERT_EQ(EnginePlay(media_), 0u);
    ASSERT_TRUE(WaitFor([&] { return is->subtitle_queue.count.load() >= 1; }, 10.0));
    std::lock_guard<std::mutex> lock(is->subtitle_queue.mutex);
    ASSERT_NE(is->subtitle_queue.first, nullptr);
    const AVPacket *cue = is->subtitle_queue.first->packet;
    EXPECT_EQ(cue->stream_index, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cue->data), static_cast<size_t>(cue->size)), "Hello");
}
