// The snapshot handle: open, information, duration, close, the key-frame reader.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mediasnapshot/snapshot_test_util.h"

namespace {

std::vector<double> KeyframeTimes(const SnapshotCtx *ctx) {
    std::vector<double> times;
    for (const KeyframeEntry *e = ctx->keyframes; e != nullptr; e = e->next) {
        times.push_back(e->time);
    }
    return times;
}

TEST(SnapshotHandle, NullHandleCalls) {
    MediaAudioInfo audio;
    MediaVideoInfo video;
    std::memset(&audio, 0x33, sizeof audio);
    std::memset(&video, 0x33, sizeof video);
    EXPECT_EQ(kaToMediaSnapshotGetInfo(nullptr, &audio, &video), 1);
    EXPECT_EQ(audio.nChannels, 0x33333333);
    EXPECT_EQ(video.nWidth, 0x33333333);
    EXPECT_EQ(kaToMediaSnapshotGetDuration(nullptr), 0);
    EXPECT_EQ(kaToMediaSnapshotClose(nullptr), 1);
    uint8_t pixel[4] = {};
    EXPECT_EQ(static_cast<uint32_t>(kaToMediaSnapshotBGRA(nullptr, 1, 0, 1, 1, pixel)), 0xFEADFFEFu);
}

TEST(SnapshotHandle, OpenRefusesWhatCannotBeOpened) {
    EXPECT_EQ(kaToMediaSnapshotOpen(nullptr), nullptr);
    EXPECT_EQ(kaToMediaSnapshotOpen("/nonexistent/quorvel/none.mp4"), nullptr);
    const std::string tooLong(1024, 'a');
    EXPECT_EQ(kaToMediaSnapshotOpen(tooLong.c_str()), nullptr);
}

TEST(SnapshotHandle, ReaderListsTheKeyFrames) {
    SnapshotCtx *ctx = kaToMediaSnapshotOpen(FixturePath("h264_aac_320x240_2s.mp4").c_str());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->video_stream_index, 0);
    EXPECT_EQ(ctx->rotation, 0);
    EXPECT_EQ(kaToMediaSnapshotGetInfo(ctx, nullptr, nullptr), 1);
    ASSERT_TRUE(WaitForKeyframeList(ctx));
    const std::vector<double> times = KeyframeTimes(ctx);
    ASSERT_EQ(times.size(), 2u);  // a key frame every 25 pictures at 25 per second
    EXPECT_DOUBLE_EQ(times[0], 0.0);
    EXPECT_NEAR(times[1], 1.0, 1e-9);
    EXPECT_EQ(kaToMediaSnapshotClose(ctx), 1);
}

TEST(SnapshotHandle, AudioOnlyFileOpensWithoutVideo) {
    SnapshotCtx *ctx = kaToMediaSnapshotOpen(FixturePath("ms_audio_only.m4a").c_str());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->video_stream_index, -1);
    MediaAudioInfo audio{};
    MediaVideoInfo video;
    std::memset(&video, 0x44, sizeof video);
    EXPECT_EQ(kaToMediaSnapshotGetInfo(ctx, &audio, &video), 1);
    EXPECT_STREQ(audio.szCodecName, "aac");
    EXPECT_EQ(video.nReserved, 0x44444444);
    EXPECT_EQ(video.szCodecName[0], '\0');
    EXPECT_EQ(video.nWidth, 0);
    EXPECT_EQ(video.nHeight, 0);
    EXPECT_EQ(video.dFrameRate, 0.0);
    // The reader finds no video and ends with an empty list.
    StopKeyframeReader(ctx);
    EXPECT_EQ(ctx->reader_finished.load(), 1);
    EXPECT_EQ(ctx->keyframes, nullptr);
    uint8_t pixels[16] = {};
    EXPECT_EQ(static_cast<uint32_t>(kaToMediaSnapshotBGRA(ctx, 1, 0, 2, 2, pixels)), 0xFEAAFFEFu);
    ScratchDir dir;
    EXPECT_EQ(static_cast<uint32_t>(kaToMediaSnapshot(ctx, 0, 0, 2, 2, dir.File("a.png").c_str())), 0xFEAAFFEFu);
    EXPECT_EQ(kaToMediaSnapshotClose(ctx), 1);
}

TEST(SnapshotHandle, CloseStopsTheReaderMidway) {
    // 12000 key-frame packets.
    SnapshotCtx *ctx = kaToMediaSnapshotOpen(FixturePath("ms_long_keyframes.mkv").c_str());
    ASSERT_NE(ctx, nullptr);
    for (int i = 0; i < 5000 && ctx->keyframe_count.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(ctx->keyframe_count.load(), 0);
    StopKeyframeReader(ctx);
    EXPECT_EQ(ctx->reader_finished.load(), 1);
    EXPECT_LT(KeyframeTimes(ctx).size(), 12000u);
    EXPECT_EQ(KeyframeTimes(ctx).size(), static_cast<size_t>(ctx->keyframe_count.load()));
    EXPECT_EQ(kaToMediaSnapshotClose(ctx), 1);
}

TEST(SnapshotHandle, CloseRightAfterOpenReturns) {
    for (int i = 0; i < 3; ++i) {
        SnapshotCtx *ctx = kaToMediaSnapshotOpen(FixturePath("ms_long_keyframes.mkv").c_str());
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(kaToMediaSnapshotClose(ctx), 1);
    }
}

}  // namespace
