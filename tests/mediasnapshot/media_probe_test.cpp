// Properties of media files: the probe records, rotation, aspect, duration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mediasnapshot/snapshot_ctx.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"

namespace {

constexpr int32_t kReservedMark = 0x5A5A5A5A;

struct Info {
    MediaAudioInfo audio;
    MediaVideoInfo video;
    int64_t duration = 0;
};

Info InfoOf(const std::string &fixture) {
    Info info;
    std::memset(&info.audio, 0x11, sizeof info.audio);
    std::memset(&info.video, 0x11, sizeof info.video);
    info.audio.nReserved = kReservedMark;
    info.video.nReserved = kReservedMark;
    SnapshotCtx *ctx = kaToMediaSnapshotOpen(FixturePath(fixture).c_str());
    EXPECT_NE(ctx, nullptr) << fixture;
    if (ctx != nullptr) {
        EXPECT_EQ(kaToMediaSnapshotGetInfo(ctx, &info.audio, &info.video), 1);
        info.duration = kaToMediaSnapshotGetDuration(ctx);
        EXPECT_EQ(kaToMediaSnapshotClose(ctx), 1);
    }
    return info;
}

TEST(MediaProbe, H264AacFileReportsBothStreams) {
    AvLogCapture log;
    const Info info = InfoOf("h264_aac_320x240_2s.mp4");
    EXPECT_STREQ(info.audio.szCodecName, "aac");
    EXPECT_EQ(info.audio.nChannels, 2);
    EXPECT_EQ(info.audio.nSampleRate, 48000);
    EXPECT_GT(info.audio.nBitRate, 0);
    EXPECT_STREQ(info.video.szCodecName, "h264");
    EXPECT_EQ(info.video.nWidth, 320);
    EXPECT_EQ(info.video.nHeight, 240);
    EXPECT_GT(info.video.nBitRate, 0);
    EXPECT_DOUBLE_EQ(info.video.dFrameRate, 25.0);
    EXPECT_DOUBLE_EQ(info.video.dDisplayAspect, 320.0 / 240.0);
    EXPECT_EQ(info.video.nRotation, 0);
    EXPECT_GE(info.duration, 1990000);
    EXPECT_LE(info.duration, 2100000);
    // The reserved leading words stay as the host set them.
    EXPECT_EQ(info.audio.nReserved, kReservedMark);
    EXPECT_EQ(info.video.nReserved, kReservedMark);
    EXPECT_GE(log.CountWithPrefix("GetMediaInfo avformat_find_stream_info:"), 1u);
}

struct RotationCase {
    const char *fixture;
    int32_t width, height, rotation;
    double aspect;
    const char *trace;
};

class MediaProbeRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(MediaProbeRotation, SwapsSizeAndInvertsAspect) {
    const RotationCase &c = GetParam();
    AvLogCapture log;
    const Info info = InfoOf(c.fixture);
    EXPECT_EQ(info.video.nWidth, c.width);
    EXPECT_EQ(info.video.nHeight, c.height);
    EXPECT_EQ(info.video.nRotation, c.rotation);
    EXPECT_NEAR(info.video.dDisplayAspect, c.aspect, 1e-9);
    EXPECT_TRUE(log.Contains(c.trace));
}

void PrintTo(const RotationCase &c, std::ostream *os) { *os << c.fixture; }

INSTANTIATE_TEST_SUITE_P(
    Files, MediaProbeRotation,
    ::testing::Values(
        // A display matrix of a quarter turn clockwise.
        RotationCase{"ms_matrix_rot90.mp4", 240, 320, 90, 240.0 / 320.0, "GetMediaInfo szRotate:90  \r\n"},
        // A plain "rotate" tag.
        RotationCase{"ms_tag_rot270.mkv", 1080, 1920, 270, 0.5625, "GetMediaInfo szRotate:270  \r\n"}),
    [](const ::testing::TestParamInfo<RotationCase> &info) { return info.index == 0 ? "Matrix" : "Tag"; });

TEST(MediaProbe, NoSampleAspectRatioLeavesAspectZero) {
    const Info info = InfoOf("ms_nosar.mp4");
    EXPECT_EQ(info.video.nWidth, 64);
    EXPECT_DOUBLE_EQ(info.video.dDisplayAspect, 0.0);
}

TEST(MediaProbe, AudioOnlyFileLeavesTheVideoRecordUntouched) {
    SnapshotAudioFacts audio;
    SnapshotVideoFacts video;
    std::memset(video.szCodecName, 'x', sizeof video.szCodecName - 1);
    video.nWidth = 77;
    int64_t duration = 0;
    AVFormatContext *ctx;
    {
        ctx = GetMediaInfo(FixturePath("ms_audio_only.m4a").c_str(), &duration, &audio, &video);
    }
    ASSERT_NE(ctx, nullptr);
    avformat_close_input(&ctx);
    EXPECT_STREQ(audio.szCodecName, "aac");
    EXPECT_EQ(audio.nChannels, 1);
    EXPECT_EQ(audio.nSampleRate, 44100);
    EXPECT_EQ(video.nWidth, 77);
    EXPECT_EQ(video.szCodecName[0], 'x');
    EXPECT_GT(duration, 900000);
}

// The probe traces of one GetMediaInfo call, in order.
std::vector<std::string> ProbeTraces(const std::string &fixture) {
    AvLogCapture log;
    AVFormatContext *ctx = GetMediaInfo(FixturePath(fixture).c_str(), nullptr, nullptr, nullptr);
    EXPECT_NE(ctx, nullptr);
    avformat_close_input(&ctx);
    std::vector<std::string> traces;
    for (const std::string &t : log.Texts()) {
        if (t.compare(0, 12, "GetMediaInfo") == 0) {
            // The elapsed milliseconds vary: keep the text before them.
            traces.push_back(t.compare(0, 39, "GetMediaInfo avformat_find_stream_info:") == 0 ? t.substr(0, 39) : t);
        }
    }
    return traces;
}

TEST(MediaProbe, SmallBudgetFirstThenTheLargeOneWhenEssentialsAreMissing) {
    // 128 bytes do not reveal the H.264 stream's pixel format.
    EXPECT_EQ(ProbeTraces("h264_aac_320x240_2s.mp4"),
              (std::vector<std::string>{"GetMediaInfo avformat_find_stream_info:", "GetMediaInfo failed! probesize:128\n",
                                        "GetMediaInfo avformat_find_stream_info:"}));
    EXPECT_EQ(ProbeTraces("ms_audio_only.m4a"), (std::vector<std::string>{"GetMediaInfo avformat_find_stream_info:"}));
}

TEST(MediaProbe, PathThatCannotBeOpenedGivesNullWithoutTrace) {
    AvLogCapture log;
    EXPECT_EQ(GetMediaInfo("/nonexistent/quorvel/none.mp4", nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(log.CountWithPrefix("GetMediaInfo"), 0u);
}

TEST(MediaProbe, GifDurationIsTheTimeOfItsLastPicture) {
    AvLogCapture log;
    int64_t duration = AV_NOPTS_VALUE;
    DetectMediaTypeWithAttr(FixturePath("ms_anim.gif").c_str(), &duration);
    // Ten pictures at 10 per second: the last one starts at 0.9 s.
    EXPECT_EQ(duration, 900000);
    EXPECT_TRUE(log.Contains("DetectMediaTypeWithAttr gif duration:900000\n"));
}

TEST(MediaProbe, DurationOfAFileThatCannotBeOpenedStaysUntouched) {
    int64_t duration = AV_NOPTS_VALUE;
    DetectMediaTypeWithAttr("/nonexistent/quorvel/none.gif", &duration);
    EXPECT_EQ(duration, AV_NOPTS_VALUE);
}

}  // namespace
