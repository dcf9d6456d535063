// The snapshot handle: open, information, duration, close, the key-frame reader.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>
#include <thread>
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

namespace {

TEST(DecoderThreadShare, ProcessorsAreSharedOutAmongTheOpenHandles) {
    struct Case {
        int32_t processors, handles, expected;
    };
    const Case cases[] = {
        {15, 0, 15}, {15, 1, 15}, {15, 2, 7}, {15, 3, 5}, {15, 10, 1},
        {15, 40, 1}, {2, 2, 1},   {1, 1, 1},  {0, 1, 1},  {-3, 2, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DecoderThreadShare(c.processors, c.handles), c.expected) << c.processors << " / " << c.handles;
    }
}

// A handle's decoder starts with its share of the processors among the
// handles open at that moment; a lone handle's takes them all.
TEST(SnapshotHandle, DecoderTakesItsShareOfTheProcessors) {
    const std::string file = FixturePath("h264_aac_320x240_2s.mp4");
    const int32_t before = OpenSnapshotHandles();
    std::vector<SnapshotCtx *> handles;
    for (int i = 0; i < 3; ++i) {
        handles.push_back(kaToMediaSnapshotOpen(file.c_str()));
        ASSERT_NE(handles.back(), nullptr);
    }
    EXPECT_EQ(OpenSnapshotHandles(), before + 3);
    std::vector<uint8_t> pixels(16 * 12 * 4);
    ASSERT_EQ(kaToMediaSnapshotBGRA(handles[0], 1, 500000, 16, 12, pixels.data()), 1);
    EXPECT_EQ(handles[0]->decoder->thread_count, DecoderThreadShare(GetCpuCount(), before + 3));
    for (size_t i = 1; i < handles.size(); ++i) {
        kaToMediaSnapshotClose(handles[i]);
    }
    kaToMediaSnapshotClose(handles[0]);
    EXPECT_EQ(OpenSnapshotHandles(), before);
    if (before == 0) {
        SnapshotCtx *alone = kaToMediaSnapshotOpen(file.c_str());
        ASSERT_NE(alone, nullptr);
        ASSERT_EQ(kaToMediaSnapshotBGRA(alone, 1, 500000, 16, 12, pixels.data()), 1);
        EXPECT_EQ(alone->decoder->thread_count, GetCpuCount());
        kaToMediaSnapshotClose(alone);
    }
}

// The processors counted are those the calling thread may run on.
TEST(GetCpuCount, CountsTheProcessorsTheThreadMayRunOn) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(GetCpuCount(), CPU_COUNT(&allowed));
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) {
        ++first;
    }
    int32_t pinned = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) {
            pinned = GetCpuCount();
        }
    }).join();
    EXPECT_EQ(pinned, 1);
}

}  // namespace
