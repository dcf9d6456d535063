// The video pipeline on real media: packets from an opened source go into the
// video queue, the decode thread and the pacing thread turn them into
// pictures handed to the frame callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "core/packet_queue.h"
#include "engine/open_source.h"
#include "support/fixtures.h"
#include "support/trace_capture.h"
#include "video/picture_convert.h"
#include "video/picture_slot.h"
#include "video/video_clock.h"
#include "video/video_decode_thread.h"
#include "video/video_open.h"
#include "video/video_pacing.h"
#include "video/video_test_util.h"

namespace {

// Polls until the condition holds; false after a generous bound.
bool WaitFor(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}


class VideoPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        media = MakeEngine();
        ASSERT_NE(media, nullptr);
        status.Install(media.get());
    }
    void TearDown() override { Stop(); }

    void Open(const char *fixture, int32_t frame_mode) {
        media->frame_mode = frame_mode;
        ASSERT_EQ(OnOpenFile(media.get(), FixturePath(fixture).c_str()), 0u) << fixture;
        ASSERT_EQ(PacketQueueInit(media.get(), &media->stream->video_queue), 0u);
        sink.Install(media.get());
        media->status = kStatusPlaying;
    }
    // Reads the whole source and queues its video packets; returns their count.
    int FeedVideoPackets(bool end_of_input = true) {
        StreamState *is = media->stream.get();
        PacketHolder packet(av_packet_alloc());
        int count = 0;
        while (av_read_frame(is->format.get(), packet.get()) >= 0) {
            if (packet->stream_index == media->video_stream_index.load()) {
                EXPECT_EQ(PacketQueuePut(media.get(), &is->video_queue, packet.get()), 0u);
                ++count;
            }
            av_packet_unref(packet.get());
        }
        if (end_of_input) {
            media->end_of_input.store(1, std::memory_order_release);
        }
        return count;
    }
    void StartDecode() { media->stream->video_tid = std::thread(VideoDecodeThread, media.get()); }
    void StartPacing() { media->stream->refresh_tid = std::thread(VideoSynchronousThread, media.get()); }
    void Stop() {
        if (!media) {
            return;
        }
        media->status = kStatusStopped;
        WakePictureSlot(media.get());
        for (std::thread *t : {&media->stream->video_tid, &media->stream->refresh_tid}) {
            if (t->joinable()) {
                t->join();
            }
        }
    }
    // Queues the whole source, runs both threads until the decoder has shown
    // the last picture, and returns the number of pictures handed over.
    size_t RunToEnd() {
        FeedVideoPackets();
        StartPacing();
        StartDecode();
        EXPECT_TRUE(WaitFor([&] { return DecodeEnded(); }));
        return sink.Count();
    }
    bool DecodeEnded() { return media->video_decode_ended.load(std::memory_order_acquire) == 1; }
    PictureRecord Record(size_t i) {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.records.at(i);
    }
    std::vector<uint8_t> Bytes(size_t i) {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.bytes.at(i);
    }

    EngineHolder media;
    RecordedPictures sink;
    StatusLog status;
};

TEST_F(VideoPipelineTest, BgraPicturesOfKnownColourWithMicrosecondTimes) {
    TraceCapture traces;
    Open("red_160x120_04s.mp4", kFrameModeBgra);
    const int packets = FeedVideoPackets();
    ASSERT_EQ(packets, 10);
    StartPacing();
    StartDecode();
    ASSERT_TRUE(WaitFor([&] { return DecodeEnded(); }));
    // The thread writes its last trace just after it marks its end.
    EXPECT_TRUE(WaitFor([&] { return traces.Contains("VideoDecodeThread End"); }));
    ASSERT_EQ(sink.Count(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        const PictureRecord r = Record(i);
        EXPECT_EQ(r.width, 160);
        EXPECT_EQ(r.height, 120);
        EXPECT_EQ(r.pitch, 640);
        EXPECT_EQ(r.format, 1000);
        EXPECT_EQ(r.pts, static_cast<int64_t>(i) * 40000) << i;
        const std::vector<uint8_t> px = Bytes(i);
        const size_t middle = (60 * 160 + 80) * 4;
        EXPECT_LT(px[middle], 30);
        EXPECT_LT(px[middle + 1], 30);
        EXPECT_GT(px[middle + 2], 225);
    }
    // Every packet was reported before decoding, with microsecond times.
    std::lock_guard<std::mutex> lock(status.mutex);
    ASSERT_EQ(status.packets.size(), 10u);
    EXPECT_EQ(status.packets[0].bKeyFrame, 1);
    EXPECT_EQ(status.packets[1].bKeyFrame, 0);
    EXPECT_EQ(status.packets[3].nPts, 120000);
    EXPECT_GT(status.packets[3].nSize, 0);
    EXPECT_EQ(std::count(status.codes.begin(), status.codes.end(), QUORVEL_STATUS_FIRST_PICTURE), 1);
    Stop();
    EXPECT_TRUE(traces.Contains("VideoSynchronousThread End"));
    EXPECT_EQ(media->pacing_ended.load(), 1);
    EXPECT_GE(media->released_picture_count.load(), 9);
}

TEST_F(VideoPipelineTest, PackedPicturesWithAdjustmentApplied) {
    Open("red_160x120_04s.mp4", kFrameModeYuv);
    media->contrast = 100;      // every luma byte 128
    media->saturation = -100;   // every chroma byte 128
    ASSERT_EQ(RunToEnd(), 10u);
    const PictureRecord r = Record(9);
    EXPECT_EQ(r.format, 1003);
    EXPECT_EQ(r.pitch, 160);
    EXPECT_EQ(r.size, 160 * 120 * 3 / 2);
    EXPECT_EQ(r.pts, 0);
    const std::vector<uint8_t> bytes = Bytes(9);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 128; }));
    // The kept picture is the unadjusted red.
    ASSERT_TRUE(media->kept_picture);
    EXPECT_NEAR(media->kept_picture->data[0][0], 81, 3);
    EXPECT_NEAR(media->kept_picture->data[2][0], 240, 3);
}

TEST_F(VideoPipelineTest, TurnInTheGraphOnlyWhileASubtitleIsActive) {
    struct Case {
        int subtitle_kind;
        int width, height, angle;
    };
    for (const Case c : {Case{1, 120, 160, 0}, Case{0, 160, 120, 90}}) {
        SCOPED_TRACE(c.subtitle_kind);
        SetUp();
        sink.records.clear();
        sink.bytes.clear();
        Open("split_160x120_04s.mp4", kFrameModeYuv);
        media->subtitle_kind = c.subtitle_kind;
        media->user_angle = 90;
        media->rebuild_filter = 1;
        ASSERT_EQ(RunToEnd(), 10u);
        const PictureRecord r = Record(4);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.angle, c.angle);
        EXPECT_EQ(r.hflip, 0);
        const std::vector<uint8_t> b = Bytes(4);
        const PackedYuvLayout l = PackedYuvLayoutOf(r.width, r.height);
        // Red (V high) and blue (U high) halves: left/right as recorded, or
        // top/bottom once turned clockwise.
        const int red_chroma = c.subtitle_kind ? (10 * l.chroma_width + 30) : (30 * l.chroma_width + 10);
        const int blue_chroma = c.subtitle_kind ? (70 * l.chroma_width + 30) : (30 * l.chroma_width + 70);
        EXPECT_GT(b[l.v_offset + red_chroma], 200);
        EXPECT_LT(b[l.u_offset + red_chroma], 128);
        EXPECT_GT(b[l.u_offset + blue_chroma], 200);
        EXPECT_LT(b[l.v_offset + blue_chroma], 128);
        Stop();
    }
}

TEST_F(VideoPipelineTest, OddSizePicturesKeepTheirLastChromaColumnAndRow) {
    Open("green_33x17_02s.mkv", kFrameModeYuv);
    ASSERT_GE(RunToEnd(), 1u);
    const PictureRecord r = Record(0);
    const PackedYuvLayout l = PackedYuvLayoutOf(33, 17);
    EXPECT_EQ(r.width, 33);
    EXPECT_EQ(r.height, 17);
    EXPECT_EQ(r.size, l.size);
    EXPECT_GE(media->picture_buffer_size, l.size);
    const std::vector<uint8_t> b = Bytes(0);
    // Green: luma high, both chroma planes low, up to the last byte.
    EXPECT_GT(b[l.u_offset - 1], 130);
    EXPECT_LT(b[l.v_offset - 1], 80);
    EXPECT_LT(b[l.size - 1], 80);
}

TEST_F(VideoPipelineTest, SlotHoldsTheDecoderUntilReleasedAndStopEndsTheWait) {
    TraceCapture traces;
    Open("red_160x120_04s.mp4", kFrameModeYuv);
    FeedVideoPackets();
    StartDecode();  // no pacing thread: nobody releases the slot
    ASSERT_TRUE(WaitFor([&] { return sink.Count() == 1; }));
    // The decoder is now waiting for the slot with its second picture.
    ASSERT_TRUE(WaitFor([&] { return media->stream->video_queue.count.load() <= 8; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.Count(), 1u);
    VideoSyncStep(media.get());  // video only: holds one frame duration, then releases
    ASSERT_TRUE(WaitFor([&] { return sink.Count() == 2; }));
    EXPECT_EQ(media->released_picture_count.load(), 1);
    EXPECT_FALSE(DecodeEnded());
    media->status = kStatusStopped;
    WakePictureSlot(media.get());
    ASSERT_TRUE(WaitFor([&] { return DecodeEnded(); }));
    EXPECT_EQ(sink.Count(), 2u);
    // The thread writes its last trace just after it marks its end.
    EXPECT_TRUE(WaitFor([&] { return traces.Contains("VideoDecodeThread End"); }));
}

TEST_F(VideoPipelineTest, PausedRefreshAndRebuildReShowTheLastPicture) {
    Open("split_160x120_2s.mp4", kFrameModeYuv);
    FeedVideoPackets(false);
    StartPacing();
    StartDecode();
    // The threaded decoder holds the last pictures back until the input ends.
    ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 1 && media->stream->video_queue.count.load() == 0 &&
                                     media->stream->video_decoder_idle.load() == 1; }));
    media->status = kStatusPaused;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t shown = sink.Count();

    // New BCS values on the kept picture.
    media->contrast = 100;
    media->refresh_picture = 1;
    ASSERT_TRUE(WaitFor([&] { return sink.Count() == shown + 1; }));
    EXPECT_EQ(media->refresh_picture.load(), 0);
    std::vector<uint8_t> b = Bytes(shown);
    EXPECT_EQ(b[0], 128);
    EXPECT_EQ(b[160 * 120 - 1], 128);
    EXPECT_EQ(Record(shown).width, 160);

    // A new orientation through the graph, from the last decoded picture.
    media->contrast = 0;
    media->subtitle_kind = 1;
    media->user_angle = 90;
    media->rebuild_filter = 1;
    ASSERT_TRUE(WaitFor([&] { return sink.Count() == shown + 2; }));
    const PictureRecord r = Record(shown + 1);
    EXPECT_EQ(r.width, 120);
    EXPECT_EQ(r.height, 160);
    EXPECT_EQ(r.angle, 0);
    b = Bytes(shown + 1);
    const PackedYuvLayout l = PackedYuvLayoutOf(120, 160);
    EXPECT_GT(b[l.v_offset + 10 * l.chroma_width + 30], 200);  // red on top
    EXPECT_GT(b[l.u_offset + 70 * l.chroma_width + 30], 200);  // blue below
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(sink.Count(), shown + 2);  // nothing more while paused
}

TEST_F(VideoPipelineTest, PausedReShowIsTheLastPictureShownNotOneTheDecoderHoldsBack) {
    // The ramp: the luma of a picture is 50 x its time in seconds.
    if (VideoDecoderThreadCount() < 2) {
        GTEST_SKIP() << "the decoder runs unthreaded here";
    }
    Open("ramp_sine440_4s.mp4", kFrameModeYuv);
    ASSERT_GT(media->video_decoder->thread_count, 1);
    // Only the pictures are fed: they are paced as a video-only source's.
    media->media_kind = kMediaVideoOnly;
    StreamState *is = media->stream.get();
    PacketHolder packet(av_packet_alloc());
    int queued = 0;
    while (queued < 60 && av_read_frame(is->format.get(), packet.get()) >= 0) {
        if (packet->stream_index == media->video_stream_index.load()) {
            ASSERT_EQ(PacketQueuePut(media.get(), &is->video_queue, packet.get()), 0u);
            ++queued;
        }
        av_packet_unref(packet.get());
    }
    StartPacing();
    StartDecode();
    ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 1 && is->video_queue.count.load() == 0 &&
                                     is->video_decoder_idle.load() == 1; }));
    media->status = kStatusPaused;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t shown = sink.Count();
    const std::vector<uint8_t> last = Bytes(shown - 1);

    media->refresh_picture = 1;
    ASSERT_TRUE(WaitFor([&] { return sink.Count() == shown + 1; }));
    EXPECT_EQ(Bytes(shown), last);
    media->subtitle_kind = 1;
    media->rebuild_filter = 1;
    ASSERT_TRUE(WaitFor([&] { return sink.Count() == shown + 2; }));
    EXPECT_EQ(Bytes(shown + 1), last);
    // The decoder did hold pictures back.
    EXPECT_LT(shown, 60u);
}

TEST_F(VideoPipelineTest, NetworkSourceRunningDryReportsBufferingOnce) {
    Open("red_160x120_04s.mp4", kFrameModeYuv);
    media->network_source = 1;
    StartDecode();
    ASSERT_TRUE(WaitFor([&] { return media->buffering.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(status.CountOf(QUORVEL_STATUS_BUFFERING), 1);
    EXPECT_EQ(media->stream->video_decoder_idle.load(), 1);
    media->buffering = 0;  // the demux thread ends the buffering; still no packet
    ASSERT_TRUE(WaitFor([&] { return status.CountOf(QUORVEL_STATUS_BUFFERING) == 2; }));
}

TEST_F(VideoPipelineTest, LateStartHoldsTheFirstPictureUntilAudioCatchesUp) {
    Open("late_start_12s.mp4", kFrameModeYuv);
    ASSERT_EQ(media->media_kind.load(), kMediaAudioVideo);
    FeedVideoPackets();
    media->audio_waited_for_video = 1;
    media->audio_decoding_enabled = 0;
    StartDecode();
    ASSERT_TRUE(WaitFor([&] { return media->late_start_video_armed.load() == 0; }));
    EXPECT_NEAR(media->first_video_clock.load(), 12.0, 0.05);
    EXPECT_EQ(media->audio_decoding_enabled.load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_EQ(media->audio_waited_for_video.load(), 0);
    media->stream->audio_clock = media->stream->video_clock.load() - 0.05;
    ASSERT_TRUE(WaitFor([&] { return sink.Count() == 1; }));
    EXPECT_EQ(media->audio_waited_for_video.load(), 1);
}

TEST(VideoClockOf, TimestampRules) {
    const AVRational tb{1, 1000};
    struct Case {
        int64_t frame_pts, frame_dts, packet_pts;
        double previous, rate, speed, clock;
    };
    const int64_t none = AV_NOPTS_VALUE;
    const Case cases[] = {
        {none, none, none, 3.0, 25.0, 1.0, 0.0},     // no timestamp at all
        {2000, 1000, 500, 0.0, 25.0, 1.0, 2.0},      // the frame's own time first
        {none, 1000, 500, 0.0, 25.0, 1.0, 1.0},      // then its decoding time
        {none, none, 500, 0.0, 25.0, 1.0, 0.5},      // then the packet's time
        {10000, none, none, 0.0, 25.0, 2.0, 5.0},    // 10 s at double speed
        {-40, none, none, 1.0, 25.0, 1.0, 1.04},     // negative: previous + one frame
        {-40, none, none, 1.0, 25.0, 2.0, 0.52},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(VideoClockOf(c.frame_pts, c.frame_dts, c.packet_pts, tb, c.previous, c.rate, c.speed),
                    c.clock, 1e-9)
            << c.frame_pts << " " << c.frame_dts << " " << c.packet_pts;
    }
}

TEST(MakeVideoPacketInfo, MicrosecondsAndKeyFrame) {
    PacketHolder packet(av_packet_alloc());
    uint8_t bytes[3] = {1, 2, 3};
    packet->data = bytes;
    packet->size = 3;
    packet->pts = 512;
    packet->dts = AV_NOPTS_VALUE;
    packet->flags = AV_PKT_FLAG_KEY;
    const VideoPacketInfo info = MakeVideoPacketInfo(packet.get(), AVRational{1, 12800});
    EXPECT_EQ(info.nSize, 3);
    EXPECT_EQ(info.pData, bytes);
    EXPECT_EQ(info.nPts, 40000);
    EXPECT_EQ(info.nDts, INT64_MIN);
    EXPECT_EQ(info.bKeyFrame, 1);
    packet->data = nullptr;
}

TEST(VideoThreads, NullEngineReturnsAtOnce) {
    EXPECT_EQ(VideoDecodeThread(nullptr), 0);
    EXPECT_EQ(VideoSynchronousThread(nullptr), 0);
}

}  // namespace
