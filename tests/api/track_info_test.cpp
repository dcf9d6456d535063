// File information and track records: fields checked by value at their
// offsets in the records the host reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/error_code.h"
#include "core/player_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/open_source.h"
#include "source/track_records.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"

namespace {

int32_t Int32At(const void *record, size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, static_cast<const uint8_t *>(record) + offset, sizeof value);
    return value;
}

double DoubleAt(const void *record, size_t offset) {
    double value = 0;
    std::memcpy(&value, static_cast<const uint8_t *>(record) + offset, sizeof value);
    return value;
}

// The text of a field and a check that the field is zero beyond it.
std::string TextAt(const void *record, size_t offset, size_t size) {
    const char *field = static_cast<const char *>(record) + offset;
    const size_t length = strnlen(field, size);
    EXPECT_LT(length, size) << "field at " << offset << " is not terminated";
    for (size_t i = length; i < size; ++i) {
        EXPECT_EQ(field[i], '\0') << "byte " << i << " of the field at " << offset;
    }
    return std::string(field, length);
}

bool AllBytes(const void *record, size_t size, uint8_t value) {
    const auto *bytes = static_cast<const uint8_t *>(record);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != value) {
            return false;
        }
    }
    return true;
}

class TrackInfoTest : public ::testing::Test {
protected:
    AvLogCapture log_;  // the engine logs at debug level
};

// A player handle whose engine has the fixture open, as Quorvel_OpenFile
// leaves it.
class OpenPlayer {
public:
    explicit OpenPlayer(const char *fixture) {
        player_.hMedia = EngineCreate();
        if (player_.hMedia != nullptr && fixture != nullptr) {
            result_ = EngineOpen(FixturePath(fixture).c_str(), player_.hMedia);
        }
    }
    ~OpenPlayer() { EngineDestroy(player_.hMedia); }
    PlayerCtx *get() { return &player_; }
    ErrorCode result() const { return result_; }

private:
    PlayerCtx player_;
    ErrorCode result_ = 0;
};

// A format context holding streams built by the test.
struct FormatFreer {
    void operator()(AVFormatContext *format) const { avformat_free_context(format); }
};

TEST_F(TrackInfoTest, RecordsFromStreamsCutLongTextsAndDropUnd) {
    std::unique_ptr<AVFormatContext, FormatFreer> format(avformat_alloc_context());
    ASSERT_TRUE(format);
    AVStream *audio = avformat_new_stream(format.get(), nullptr);
    AVStream *video = avformat_new_stream(format.get(), nullptr);
    AVStream *subtitle = avformat_new_stream(format.get(), nullptr);
    ASSERT_TRUE(audio && video && subtitle);

    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_AAC;
    av_channel_layout_default(&audio->codecpar->ch_layout, 6);
    audio->codecpar->sample_rate = 48000;
    audio->codecpar->bit_rate = 192000;
    av_dict_set(&audio->metadata, "language", "uNd", 0);
    const std::string long_title(300, 'T');
    av_dict_set(&audio->metadata, "title", long_title.c_str(), 0);

    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_NONE;
    video->codecpar->width = 720;
    video->codecpar->height = 576;
    video->codecpar->sample_aspect_ratio = {16, 15};
    video->avg_frame_rate = {0, 1};
    video->r_frame_rate = {30000, 1001};
    av_dict_set(&video->metadata, "language", "deu", 0);
    const std::string long_video_title(400, 'V');
    av_dict_set(&video->metadata, "title", long_video_title.c_str(), 0);

    subtitle->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    subtitle->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
    av_dict_set(&subtitle->metadata, "language", "UND", 0);

    AudioTrackInfo a;
    std::memset(&a, 0xAB, sizeof a);
    FillAudioTrackRecord(audio, &a);
    EXPECT_EQ(Int32At(&a, 0), 0);
    EXPECT_EQ(TextAt(&a, 4, 128), "aac");
    EXPECT_EQ(Int32At(&a, 132), 6);
    EXPECT_EQ(Int32At(&a, 136), 48000);
    EXPECT_EQ(Int32At(&a, 140), 192000);
    EXPECT_EQ(TextAt(&a, 144, 128), "");
    EXPECT_EQ(TextAt(&a, 272, 256), std::string(255, 'T'));

    VideoTrackInfo v;
    std::memset(&v, 0xAB, sizeof v);
    FillVideoTrackRecord(video, &v);
    EXPECT_EQ(Int32At(&v, 0), 1);
    EXPECT_EQ(TextAt(&v, 4, 128), "") << "no decoder for the codec";
    EXPECT_EQ(Int32At(&v, 132), 720);
    EXPECT_EQ(Int32At(&v, 136), 576);
    EXPECT_EQ(Int32At(&v, 140), 0);
    EXPECT_DOUBLE_EQ(DoubleAt(&v, 144), 30000.0 / 1001.0);
    EXPECT_DOUBLE_EQ(DoubleAt(&v, 152), 4.0 / 3.0);  // 720*16 / (576*15)
    EXPECT_EQ(Int32At(&v, 160), 0);
    EXPECT_EQ(TextAt(&v, 164, 128), "deu");
    EXPECT_EQ(TextAt(&v, 292, 260), std::string(259, 'V'));

    // No sample aspect ratio, no frame rate at all.
    video->codecpar->sample_aspect_ratio = {0, 1};
    video->r_frame_rate = {0, 0};
    FillVideoTrackRecord(video, &v);
    EXPECT_DOUBLE_EQ(DoubleAt(&v, 152), 0.0);
    EXPECT_DOUBLE_EQ(DoubleAt(&v, 144), 0.0);

    SubtitleTrackInfo s;
    std::memset(&s, 0xAB, sizeof s);
    FillSubtitleTrackRecord(subtitle, &s);
    EXPECT_EQ(Int32At(&s, 0), 2);
    EXPECT_EQ(TextAt(&s, 4, 64), "srt");
    EXPECT_EQ(TextAt(&s, 68, 128), "");
    EXPECT_EQ(TextAt(&s, 196, 256), "");
}

TEST_F(TrackInfoTest, FileInfoOfTheCommonFile) {
    int64_t duration = -1;
    AudioTrackInfo audio;
    VideoTrackInfo video;
    std::memset(&audio, 0xAB, sizeof audio);
    std::memset(&video, 0xAB, sizeof video);
    ASSERT_EQ(Quorvel_GetFileInfo(FixturePath("h264_aac_320x240_2s.mp4").c_str(), &duration, &audio, &video), 0u);
    EXPECT_NEAR(static_cast<double>(duration), 2000000.0, 100000.0);

    EXPECT_EQ(Int32At(&audio, 0), 1);
    EXPECT_EQ(TextAt(&audio, 4, 128), "aac");
    EXPECT_EQ(Int32At(&audio, 132), 2);
    EXPECT_EQ(Int32At(&audio, 136), 48000);
    EXPECT_GT(Int32At(&audio, 140), 50000);
    EXPECT_EQ(TextAt(&audio, 144, 128), "") << "the file says und";
    EXPECT_EQ(TextAt(&audio, 272, 256), "");

    EXPECT_EQ(Int32At(&video, 0), 0);
    EXPECT_EQ(TextAt(&video, 4, 128), "h264");
    EXPECT_EQ(Int32At(&video, 132), 320);
    EXPECT_EQ(Int32At(&video, 136), 240);
    EXPECT_GT(Int32At(&video, 140), 0);
    EXPECT_DOUBLE_EQ(DoubleAt(&video, 144), 25.0);
    EXPECT_DOUBLE_EQ(DoubleAt(&video, 152), 4.0 / 3.0);
    EXPECT_EQ(Int32At(&video, 160), 0);
    EXPECT_EQ(TextAt(&video, 164, 128), "");
    EXPECT_EQ(TextAt(&video, 292, 260), "");
}

TEST_F(TrackInfoTest, FileInfoPerSource) {
    struct Case {
        const char *fixture;
        bool video_filled;   // stream 0 is video
        bool audio_filled;
        double aspect;
        bool duration_known;
    };
    const Case cases[] = {
        {"open_audio_first.mp4", false, true, 0.0, true},
        {"open_sar43.mp4", true, false, 16.0 / 9.0, true},
        {"open_nosar.mp4", true, false, 0.0, true},
        {"open_raw.h264", true, false, 1.0 * 160 / 120, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        int64_t duration = -1;
        AudioTrackInfo audio;
        VideoTrackInfo video;
        std::memset(&audio, 0xAB, sizeof audio);
        std::memset(&video, 0xAB, sizeof video);
        ASSERT_EQ(Quorvel_GetFileInfo(FixturePath(c.fixture).c_str(), &duration, &audio, &video), 0u);
        EXPECT_EQ(c.duration_known, duration > 0) << duration;
        EXPECT_GE(duration, 0);
        // Zeroed by the call, filled only from a matching stream.
        EXPECT_EQ(AllBytes(&audio, sizeof audio, 0), !c.audio_filled);
        EXPECT_EQ(AllBytes(&video, sizeof video, 0), !c.video_filled);
        if (c.video_filled) {
            EXPECT_DOUBLE_EQ(DoubleAt(&video, 152), c.aspect);
        }
    }
    // Every pointer may be null.
    EXPECT_EQ(Quorvel_GetFileInfo(FixturePath("open_sar43.mp4").c_str(), nullptr, nullptr, nullptr), 0u);
}

TEST_F(TrackInfoTest, FileInfoFailurePassesTheKindOnAndWritesNothing) {
    ScratchDir dir;
    const std::string noise = dir.Write("noise.mp4", std::string(4096, '\x5A'));
    const std::pair<const char *, uint32_t> cases[] = {
        {nullptr, kKindInvalid},
        {"", kKindInvalid},
        {"/tmp/nodot", kKindInvalid},
        {"/nonexistent/clip.mp4", kKindBadSource},
        {noise.c_str(), kKindBadSource},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first ? c.first : "(null)");
        int64_t duration = 77;
        AudioTrackInfo audio;
        VideoTrackInfo video;
        std::memset(&audio, 0xAB, sizeof audio);
        std::memset(&video, 0xAB, sizeof video);
        EXPECT_EQ(ErrorKind(Quorvel_GetFileInfo(c.first, &duration, &audio, &video)), c.second);
        EXPECT_EQ(duration, 77);
        EXPECT_TRUE(AllBytes(&audio, sizeof audio, 0xAB));
        EXPECT_TRUE(AllBytes(&video, sizeof video, 0xAB));
    }
}

TEST_F(TrackInfoTest, TrackCallsCountThenFillEveryStreamOfTheKind) {
    OpenPlayer player("open_tracks.mkv");
    ASSERT_EQ(player.result(), 0u);

    int32_t count = -1;
    ASSERT_EQ(Quorvel_GetAudioTrackInfo(player.get(), nullptr, &count), 0u);
    ASSERT_EQ(count, 2);
    std::vector<AudioTrackInfo> audio(2);
    int32_t untouched = 99;
    ASSERT_EQ(Quorvel_GetAudioTrackInfo(player.get(), audio.data(), &untouched), 0u);
    EXPECT_EQ(untouched, 99);
    EXPECT_EQ(Int32At(&audio[0], 0), 1);
    EXPECT_EQ(TextAt(&audio[0], 4, 128), "aac");
    EXPECT_EQ(Int32At(&audio[0], 132), 1);
    EXPECT_EQ(Int32At(&audio[0], 136), 48000);
    EXPECT_EQ(TextAt(&audio[0], 144, 128), "eng");
    EXPECT_EQ(TextAt(&audio[0], 272, 256), "Director commentary");
    EXPECT_EQ(Int32At(&audio[1], 0), 2);
    EXPECT_EQ(Int32At(&audio[1], 136), 44100);
    EXPECT_EQ(TextAt(&audio[1], 144, 128), "") << "UND";
    EXPECT_EQ(TextAt(&audio[1], 272, 256), "");

    ASSERT_EQ(Quorvel_GetVideoTrackInfo(player.get(), nullptr, &count), 0u);
    ASSERT_EQ(count, 1);
    VideoTrackInfo video;
    ASSERT_EQ(Quorvel_GetVideoTrackInfo(player.get(), &video, &count), 0u);
    EXPECT_EQ(Int32At(&video, 0), 0);
    EXPECT_EQ(TextAt(&video, 4, 128), "h264");
    EXPECT_EQ(Int32At(&video, 132), 160);
    EXPECT_EQ(Int32At(&video, 136), 120);

    ASSERT_EQ(Quorvel_GetSubtitleTrackInfo(player.get(), nullptr, &count), 0u);
    ASSERT_EQ(count, 1);
    SubtitleTrackInfo subtitle;
    ASSERT_EQ(Quorvel_GetSubtitleTrackInfo(player.get(), &subtitle, &count), 0u);
    EXPECT_EQ(Int32At(&subtitle, 0), 3);
    EXPECT_EQ(TextAt(&subtitle, 4, 64), "srt") << "the library's first decoder for SubRip";
    EXPECT_EQ(TextAt(&subtitle, 68, 128), "fre");
    EXPECT_EQ(TextAt(&subtitle, 196, 256), "Forced");

    // A kind the source lacks counts 0.
    OpenPlayer plain("open_sar43.mp4");
    ASSERT_EQ(plain.result(), 0u);
    count = -1;
    ASSERT_EQ(Quorvel_GetSubtitleTrackInfo(plain.get(), nullptr, &count), 0u);
    EXPECT_EQ(count, 0);
}

TEST_F(TrackInfoTest, TrackCallsNeedAHandleAnOpenSourceAndACount) {
    OpenPlayer idle(nullptr);
    OpenPlayer open("open_tracks.mkv");
    ASSERT_EQ(open.result(), 0u);
    PlayerCtx no_engine;
    int32_t count = 5;
    AudioTrackInfo audio;
    VideoTrackInfo video;
    SubtitleTrackInfo subtitle;
    for (PlayerCtx *player : {static_cast<PlayerCtx *>(nullptr), &no_engine, idle.get()}) {
        EXPECT_EQ(ErrorKind(Quorvel_GetAudioTrackInfo(player, &audio, &count)), kKindInvalid);
        EXPECT_EQ(ErrorKind(Quorvel_GetVideoTrackInfo(player, &video, &count)), kKindInvalid);
        EXPECT_EQ(ErrorKind(Quorvel_GetSubtitleTrackInfo(player, &subtitle, &count)), kKindInvalid);
        EXPECT_EQ(count, 5);
    }
    EXPECT_EQ(ErrorKind(Quorvel_GetAudioTrackInfo(open.get(), nullptr, nullptr)), kKindInvalid);
    EXPECT_EQ(ErrorKind(Quorvel_GetVideoTrackInfo(open.get(), &video, nullptr)), kKindInvalid);
    EXPECT_EQ(ErrorKind(Quorvel_GetSubtitleTrackInfo(open.get(), nullptr, nullptr)), kKindInvalid);
}

TEST_F(TrackInfoTest, FillTrackRecordsLeavesRecordsWithoutAMatchingStream) {
    AudioTrackInfo audio;
    VideoTrackInfo video;
    EXPECT_EQ(ErrorKind(FillTrackRecords(nullptr, &audio, &video)), kKindInvalid);
    OpenPlayer idle(nullptr);
    EXPECT_EQ(ErrorKind(FillTrackRecords(idle.get()->hMedia, &audio, &video)), kKindInvalid);

    OpenPlayer video_only("open_sar43.mp4");
    ASSERT_EQ(video_only.result(), 0u);
    std::memset(&audio, 0xAB, sizeof audio);
    std::memset(&video, 0xAB, sizeof video);
    ASSERT_EQ(FillTrackRecords(video_only.get()->hMedia, &audio, &video), 0u);
    EXPECT_TRUE(AllBytes(&audio, sizeof audio, 0xAB));
    EXPECT_EQ(Int32At(&video, 132), 320);
    EXPECT_EQ(ErrorKind(FillTrackRecords(video_only.get()->hMedia, nullptr, nullptr)), 0u);

    OpenPlayer audio_first("open_audio_first.mp4");
    ASSERT_EQ(audio_first.result(), 0u);
    std::memset(&video, 0xAB, sizeof video);
    ASSERT_EQ(FillTrackRecords(audio_first.get()->hMedia, &audio, &video), 0u);
    EXPECT_EQ(Int32At(&audio, 0), 0);
    EXPECT_TRUE(AllBytes(&video, sizeof video, 0xAB));
}

}  // namespace
