// QueuePicture and the single picture slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/heard_clock.h"
#include "engine/engine_lifetime.h"
#include "support/trace_capture.h"
#include "support/wait_for.h"
#include "video/picture_slot.h"
#include "video/video_pacing.h"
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

// The pacing step against the heard clock, with a real waiting QueuePicture:
// a next picture more than a frame late is dropped (not converted, not shown,
// counted in the trace); one that is due is shown.
TEST_F(PictureSlotTest, PacingDropsALatePictureAndShowsOneOnTime) {
    struct FormatCloser {
        void operator()(AVFormatContext *format) const { avformat_free_context(format); }
    };
    std::unique_ptr<AVFormatContext, FormatCloser> format(avformat_alloc_context());
    ASSERT_TRUE(format);
    AVStream *stream = avformat_new_stream(format.get(), nullptr);
    ASSERT_NE(stream, nullptr);
    media->stream->video_stream = stream;
    media->media_kind = kMediaAudioVideo;
    media->frame_duration = 0.04;
    media->first_video_clock = 0.04;
    media->first_audio_timestamp = 0.02;
    media->stream->audio_clock = 2.0;
    media->stream->video_clock = 2.0;
    TraceCapture traces;

    auto queue_next = [this](double pts, std::atomic<bool> &done) {
        return std::thread([this, pts, &done] {
            QueuePicture(media.get(), media->stream.get(), picture.get(), pts);
            done = true;
        });
    };
    auto next_waiting = [this] {
        std::lock_guard<std::mutex> lock(media->stream->picture_slot.mutex);
        return media->stream->picture_slot.next_waiting;
    };
    // Heard now: 2.0 s.
    auto hear = [this] {
        AudioQueueState queue;
        queue.produced_clock = 2.0;
        PublishHeardClock(media.get(), queue, HeardClockWallTime());
    };

    ASSERT_EQ(QueuePicture(media.get(), media->stream.get(), picture.get(), 1.9), 0u);
    ASSERT_EQ(sink.Count(), 1u);

    std::atomic<bool> late_done{false};
    std::thread late = queue_next(1.92, late_done);
    ASSERT_TRUE(WaitFor(next_waiting, 10));
    hear();
    VideoSyncStep(media.get());
    late.join();
    EXPECT_EQ(sink.Count(), 1u);
    EXPECT_EQ(SlotCount(), 1);
    EXPECT_EQ(media->released_picture_count.load(), 0);
    EXPECT_EQ(media->dropped_picture_count.load(), 1);
    EXPECT_EQ(media->published_video_clock.load(), 1.9);
    EXPECT_EQ(traces.CountWithPrefix("VideoSyncStep drop late picture clock:1.920 dropped:1"), 1u);

    std::atomic<bool> due_done{false};
    std::thread due = queue_next(1.99, due_done);
    ASSERT_TRUE(WaitFor(next_waiting, 10));
    hear();
    VideoSyncStep(media.get());
    due.join();
    EXPECT_EQ(sink.Count(), 2u);
    EXPECT_EQ(media->released_picture_count.load(), 1);
    EXPECT_EQ(media->dropped_picture_count.load(), 1);
    EXPECT_EQ(media->published_video_clock.load(), 1.99);

    media->stream->video_stream = nullptr;
}

}  // namespace
