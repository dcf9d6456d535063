// QueuePicture and the single picture slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "video/picture_slot.h"
#include "video/video_test_util.h"

namespace {


class PictureSlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        media = MakeEngine();
        ASSERT_NE(media, nullptr);
        media->frame_mode = kFrameModeYuv;
        media->status = kStatusPlaying;
        status.Install(media.get());
        GivePictureBuffer(media.get(), 16, 16);
        sink.Install(media.get());
        picture = MakeYuvPicture(16, 16, 90, 100, 110);
    }
    // No worker ever ran: marked stopped, the engine's destruction has no run
    // to end and reports nothing to the recorders, which go first.
    void TearDown() override {
        if (media) {
            media->status = kStatusStopped;
        }
    }
    int32_t SlotCount() {
        std::lock_guard<std::mutex> lock(media->stream->picture_slot.mutex);
        return media->stream->picture_slot.count;
    }
    // Starts a QueuePicture on its own thread; done turns true when it returned.
    std::thread QueueInBackground(std::atomic<bool> &done, ErrorCode &result) {
        return std::thread([this, &done, &result] {
            result = QueuePicture(media.get(), media->stream.get(), picture.get(), 2.5);
            done = true;
        });
    }
    EngineHolder media;
    RecordedPictures sink;
    StatusLog status;
    FrameHolder picture;
};

TEST_F(PictureSlotTest, SecondPictureWaitsUntilTheSlotIsReleased) {
    ASSERT_EQ(QueuePicture(media.get(), media->stream.get(), picture.get(), 1.5), 0u);
    EXPECT_EQ(SlotCount(), 1);
    EXPECT_EQ(media->published_video_clock.load(), 1.5);
    EXPECT_EQ(sink.Count(), 1u);

    std::atomic<bool> done{false};
    ErrorCode result = 1;
    std::thread second = QueueInBackground(done, result);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(sink.Count(), 1u);

    ReleasePictureSlot(media.get());
    second.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(sink.Count(), 2u);
    EXPECT_EQ(SlotCount(), 1);
    EXPECT_EQ(media->published_video_clock.load(), 2.5);
    EXPECT_EQ(media->released_picture_count.load(), 1);
}

TEST_F(PictureSlotTest, StopReleasesAWaitingPictureWithoutConverting) {
    ASSERT_EQ(QueuePicture(media.get(), media->stream.get(), picture.get(), 1.0), 0u);
    std::atomic<bool> done{false};
    ErrorCode result = 1;
    std::thread second = QueueInBackground(done, result);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    media->status = kStatusStopped;
    WakePictureSlot(media.get());
    second.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(sink.Count(), 1u);
    EXPECT_EQ(media->published_video_clock.load(), 1.0);
    // Stopped: nothing is converted, the call still succeeds.
    EXPECT_EQ(QueuePicture(media.get(), media->stream.get(), picture.get(), 3.0), 0u);
    EXPECT_EQ(sink.Count(), 1u);
}

TEST_F(PictureSlotTest, FirstPictureReportedOncePerHandleLife) {
    ASSERT_EQ(QueuePicture(media.get(), media->stream.get(), picture.get(), 0.0), 0u);
    ReleasePictureSlot(media.get());
    ASSERT_EQ(QueuePicture(media.get(), media->stream.get(), picture.get(), 0.04), 0u);
    // A new source on the same engine.
    ASSERT_EQ(EngineReset(media.get()), 0u);
    media->frame_mode = kFrameModeYuv;
    EXPECT_EQ(SlotCount(), 0);
    ASSERT_EQ(QueuePicture(media.get(), media->stream.get(), picture.get(), 0.0), 0u);
    EXPECT_EQ(status.CountOf(QUORVEL_STATUS_FIRST_PICTURE), 1);
    EXPECT_EQ(sink.Count(), 3u);
}

TEST_F(PictureSlotTest, FailedConversionLeavesTheSlotFree) {
    media->frame_mode = 5;
    EXPECT_EQ(QueuePicture(media.get(), media->stream.get(), picture.get(), 1.0) & 0xFFFF, 2u);
    media->frame_mode = kFrameModeYuv;
    media->picture_buffer.reset();
    EXPECT_EQ(QueuePicture(media.get(), media->stream.get(), picture.get(), 1.0) & 0xFFFF, 2u);
    EXPECT_EQ(SlotCount(), 0);
    EXPECT_EQ(status.CountOf(QUORVEL_STATUS_FIRST_PICTURE), 0);
    EXPECT_EQ(media->published_video_clock.load(), 0.0);
    EXPECT_EQ(QueuePicture(nullptr, nullptr, picture.get(), 1.0) & 0xFFFF, 2u);
}

}  // namespace
