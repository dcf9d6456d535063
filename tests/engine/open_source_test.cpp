// Opening local sources: probing, stream choice, video facts, the audio
// decoder and its converter, bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/stat.h>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "audio/audio_open.h"
#include "core/error_code.h"
#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/open_source.h"
#include "source/source_open.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"

namespace {

struct EngineDeleter {
    void operator()(MediaCtx *media) const { EngineDestroy(media); }
};
using Engine = std::unique_ptr<MediaCtx, EngineDeleter>;

Engine NewEngine() { return Engine(EngineCreate()); }

// The engine logs at debug level: each test collects the log instead of
// printing it.
class OpenTest : public ::testing::Test {
protected:
    AvLogCapture log_;
};
using EngineOpenTest = OpenTest;
using OnOpenFileTest = OpenTest;

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The converter's declared input layout mask.
uint64_t ConverterInputMask(SwrContext *converter) {
    AVChannelLayout layout{};
    if (av_opt_get_chlayout(converter, "in_chlayout", 0, &layout) < 0) {
        return 0;
    }
    const uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    av_channel_layout_uninit(&layout);
    return mask;
}

TEST_F(EngineOpenTest, OpensTheCommonFileWithItsVideoFacts) {
    Engine media = NewEngine();
    ASSERT_TRUE(media);
    std::vector<uint8_t> config;
    media->status_callback = [](int32_t code, void *data, void *user) {
        if (code == QUORVEL_STATUS_VIDEO_CONFIG) {
            const auto *info = static_cast<const VideoConfigInfo *>(data);
            static_cast<std::vector<uint8_t> *>(user)->assign(info->pData, info->pData + info->nSize);
        }
    };
    media->status_user = &config;

    const std::string path = FixturePath("h264_aac_320x240_2s.mp4");
    ASSERT_EQ(EngineOpen(path.c_str(), media.get()), 0u);
    StreamState *is = media->stream.get();
    ASSERT_TRUE(is->format);
    EXPECT_STREQ(media->path, path.c_str());
    EXPECT_EQ(is->format->probesize, kProbeSizeLocal);
    EXPECT_EQ(media->network_source.load(), 0);
    EXPECT_EQ(media->buffering.load(), 0);
    EXPECT_EQ(media->video_stream_index.load(), 0);
    EXPECT_EQ(media->audio_stream_index.load(), 1);
    EXPECT_EQ(media->open_audio_stream.load(), 1);
    EXPECT_EQ(is->video_stream, is->format->streams[0]);
    EXPECT_EQ(is->audio_stream, is->format->streams[1]);
    EXPECT_EQ(media->media_kind.load(), kMediaAudioVideo);
    EXPECT_EQ(media->width, 320);
    EXPECT_EQ(media->height, 240);
    EXPECT_DOUBLE_EQ(media->frame_rate, 25.0);
    EXPECT_DOUBLE_EQ(media->frame_duration, 0.04);
    EXPECT_DOUBLE_EQ(media->display_aspect, 4.0 / 3.0);
    EXPECT_EQ(media->rotation, 0);
    EXPECT_EQ(media->video_stream_duration, 2);
    EXPECT_NEAR(media->duration.load(), 2.0, 0.1);
    EXPECT_GT(media->video_bit_rate, 0);
    EXPECT_EQ(media->picture_buffer_size, 320 * 240 * 3 / 2);
    EXPECT_TRUE(media->picture_buffer);
    EXPECT_FALSE(media->output_picture) << "frame mode 0 needs no BGRA picture";
    EXPECT_DOUBLE_EQ(media->blocking_start.load(), 0.0);

    ASSERT_TRUE(media->video_decoder);
    EXPECT_TRUE(avcodec_is_open(media->video_decoder.get()));
    EXPECT_STREQ(media->video_decoder->codec->name, "h264");
    ASSERT_FALSE(config.empty());
    const AVCodecParameters *par = is->format->streams[0]->codecpar;
    EXPECT_EQ(config, std::vector<uint8_t>(par->extradata, par->extradata + par->extradata_size));

    // 48 kHz planar float AAC: converted to the device format.
    ASSERT_TRUE(media->audio_decoder);
    EXPECT_STREQ(media->audio_decoder->codec->name, "aac");
    EXPECT_EQ(media->audio_channels, 2);
    EXPECT_EQ(media->audio_sample_rate, 48000);
    EXPECT_DOUBLE_EQ(media->audio_frame_duration, 1024.0 / 48000.0);
    EXPECT_EQ(media->audio_decoding_enabled.load(), 1);
    ASSERT_TRUE(media->audio_converter);
    EXPECT_EQ(ConverterInputMask(media->audio_converter.get()), 0x3u);
    EXPECT_EQ(media->source_channels, 2);
    EXPECT_EQ(media->source_sample_rate, 48000);
    EXPECT_EQ(media->source_sample_format, AV_SAMPLE_FMT_FLTP);
    EXPECT_TRUE(media->audio_convert_buffer);
    EXPECT_EQ(media->audio_convert_size, kAudioConvertBytes);
    EXPECT_TRUE(media->audio_frame);
}

TEST_F(EngineOpenTest, BgraFrameModeGetsAnOutputPictureOfTheVideoSize) {
    Engine media = NewEngine();
    ASSERT_TRUE(media);
    media->frame_mode = kFrameModeBgra;
    ASSERT_EQ(EngineOpen(FixturePath("h264_aac_320x240_2s.mp4").c_str(), media.get()), 0u);
    ASSERT_TRUE(media->output_picture);
    EXPECT_EQ(media->output_picture->format, AV_PIX_FMT_BGRA);
    EXPECT_EQ(media->output_picture->width, 320);
    EXPECT_EQ(media->output_picture->height, 240);
    EXPECT_EQ(media->output_picture->linesize[0], 320 * 4);
    EXPECT_NE(media->output_picture->data[0], nullptr);
}

TEST_F(EngineOpenTest, StreamChoiceAndVideoFactsPerSource) {
    struct Case {
        const char *fixture;
        int32_t kind;
        int32_t video_index;
        int32_t audio_index;
        int32_t rotation;
        double display_aspect;
        double frame_rate;
    };
    const double no_sar_aspect = static_cast<double>(160.0f / 120.0f);
    const Case cases[] = {
        {"open_cover.mp3", kMediaAudioOnly, -1, 0, 0, 0.0, 0.0},
        {"open_rotated.mp4", kMediaAudioVideo, 0, 1, 90, 4.0 / 3.0, 25.0},
        {"open_sar43.mp4", kMediaVideoOnly, 0, -1, 0, 16.0 / 9.0, 25.0},
        {"open_nosar.mp4", kMediaVideoOnly, 0, -1, 0, no_sar_aspect, 30.0},
        {"open_audio_first.mp4", kMediaAudioVideo, 1, 0, 0, 4.0 / 3.0, 25.0},
        {"open_tracks.mkv", kMediaAudioVideo, 0, 1, 0, 4.0 / 3.0, 25.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        Engine media = NewEngine();
        ASSERT_TRUE(media);
        ASSERT_EQ(EngineOpen(FixturePath(c.fixture).c_str(), media.get()), 0u);
        EXPECT_EQ(media->media_kind.load(), c.kind);
        EXPECT_EQ(media->video_stream_index.load(), c.video_index);
        EXPECT_EQ(media->audio_stream_index.load(), c.audio_index);
        EXPECT_EQ(media->rotation, c.rotation);
        EXPECT_DOUBLE_EQ(media->display_aspect, c.display_aspect);
        EXPECT_DOUBLE_EQ(media->frame_rate, c.frame_rate);
        EXPECT_EQ(media->video_decoder != nullptr, c.video_index >= 0);
        if (c.video_index < 0) {
            // Audio only: the read thread buffers by the audio threshold.
            EXPECT_EQ(media->prebuffer_threshold.load(), kAudioOnlyPrebufferThreshold);
            EXPECT_EQ(media->stream->video_stream, nullptr);
            EXPECT_FALSE(media->picture_buffer);
            EXPECT_GT(media->duration.load(), 0.9);
        }
    }
}

TEST_F(EngineOpenTest, AudioConverterPerSourceFormat) {
    struct Case {
        const char *fixture;
        bool converter;
        uint64_t input_mask;
        int32_t channels;
        int32_t sample_rate;
    };
    const Case cases[] = {
        {"open_51.m4a", true, AV_CH_LAYOUT_5POINT1_BACK, 6, 48000},
        {"open_quad.wav", true, AV_CH_LAYOUT_QUAD, 4, 48000},
        {"open_s16_44100.wav", false, 0, 2, 44100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        Engine media = NewEngine();
        ASSERT_TRUE(media);
        ASSERT_EQ(EngineOpen(FixturePath(c.fixture).c_str(), media.get()), 0u);
        EXPECT_EQ(media->media_kind.load(), kMediaAudioOnly);
        EXPECT_EQ(media->audio_channels, c.channels);
        EXPECT_EQ(media->audio_sample_rate, c.sample_rate);
        EXPECT_EQ(media->source_channels, c.channels);
        EXPECT_EQ(media->source_sample_rate, c.sample_rate);
        EXPECT_EQ(media->audio_converter != nullptr, c.converter);
        EXPECT_EQ(media->audio_convert_buffer != nullptr, c.converter);
        if (c.converter) {
            EXPECT_EQ(ConverterInputMask(media->audio_converter.get()), c.input_mask);
        } else {
            EXPECT_EQ(media->source_sample_format, AV_SAMPLE_FMT_S16);
        }
    }
}

TEST_F(OnOpenFileTest, SecondProbeWhenTheFirstLeavesTheVideoUndescribed) {
    Engine media = NewEngine();
    ASSERT_TRUE(media);
    ASSERT_EQ(EngineOpen(FixturePath("open_late_video.ts").c_str(), media.get()), 0u);
    EXPECT_EQ(log_.Texts(), std::vector<std::string>{"OnOpenFile failed! probesize:51200\n"});
    EXPECT_EQ(media->stream->format->probesize, kProbeSizeFull);
    EXPECT_EQ(media->width, 160);
    EXPECT_EQ(media->height, 120);
    EXPECT_EQ(media->media_kind.load(), kMediaAudioVideo);

    log_.Clear();
    Engine other = NewEngine();
    ASSERT_TRUE(other);
    ASSERT_EQ(EngineOpen(FixturePath("h264_aac_320x240_2s.mp4").c_str(), other.get()), 0u);
    EXPECT_EQ(log_.CountWithPrefix("OnOpenFile failed!"), 0u);
}

TEST_F(OnOpenFileTest, ReopensTheStoredPathWithoutAPath) {
    Engine media = NewEngine();
    ASSERT_TRUE(media);
    const std::string path = FixturePath("open_sar43.mp4");
    ASSERT_EQ(EngineOpen(path.c_str(), media.get()), 0u);
    ASSERT_EQ(EngineRelease(media.get()), 0u);
    ASSERT_EQ(EngineReset(media.get()), 0u);
    EXPECT_FALSE(media->stream->format);
    ASSERT_EQ(OnOpenFile(media.get(), nullptr), 0u);
    EXPECT_STREQ(media->path, path.c_str());
    EXPECT_DOUBLE_EQ(media->display_aspect, 16.0 / 9.0);
    EXPECT_TRUE(media->stream->format);
}

TEST_F(EngineOpenTest, RefusedWhilePlayingOrPausedAndKeepsTheSource) {
    Engine media = NewEngine();
    ASSERT_TRUE(media);
    ASSERT_EQ(EngineOpen(FixturePath("h264_aac_320x240_2s.mp4").c_str(), media.get()), 0u);
    const AVFormatContext *format = media->stream->format.get();
    for (int32_t status : {kStatusPlaying, kStatusPaused}) {
        media->status = status;
        EXPECT_EQ(ErrorKind(EngineOpen(FixturePath("open_sar43.mp4").c_str(), media.get())), kKindInvalid);
        EXPECT_EQ(media->stream->format.get(), format);
        EXPECT_EQ(media->width, 320);
    }
    media->status = kStatusStopped;
    EXPECT_EQ(EngineOpen(FixturePath("open_sar43.mp4").c_str(), media.get()), 0u);
    EXPECT_EQ(media->status.load(), kStatusIdle);
}

// The fixture's H.264 codec renamed to an identifier no decoder knows.
std::string WriteUndecodableVideo(const ScratchDir &dir) {
    std::string bytes = ReadFile(FixturePath("open_video_only.mkv"));
    const std::string known = "V_MPEG4/ISO/AVC";
    const size_t at = bytes.find(known);
    if (at == std::string::npos) {
        return "";
    }
    bytes.replace(at, known.size(), "V_QUORVEL/NONE!");
    return dir.Write("undecodable.mkv", bytes);
}

TEST_F(EngineOpenTest, BadInputGetsItsKindAndLeavesNoSource) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 random(7);
    std::string noise(64 * 1024, '\0');
    for (char &byte : noise) {
        byte = static_cast<char>(random());
    }
    const std::string noise_path = dir.Write("noise.mp4", noise);
    const std::string empty_path = dir.Write("empty.mp4", "");
    const std::string directory = dir.File("folder.mp4");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string undecodable = WriteUndecodableVideo(dir);
    ASSERT_FALSE(undecodable.empty());

    std::string long_path = dir.path() + "/";
    long_path += std::string(kOpenPathLimit - long_path.size() - 4, 'a') + ".mp4";
    ASSERT_EQ(long_path.size(), kOpenPathLimit);
    std::string longest_allowed = long_path.substr(0, kOpenPathLimit - 5) + ".mp4";
    ASSERT_EQ(longest_allowed.size(), kOpenPathLimit - 1);

    struct Case {
        const char *name;
        const char *path;
        uint32_t kind;
    };
    const Case cases[] = {
        {"null", nullptr, kKindInvalid},
        {"empty", "", kKindInvalid},
        {"no dot", "/tmp/clip", kKindInvalid},
        {"network, no dot", "http://localhost:9/live", kKindInvalid},
        {"1024 bytes", long_path.c_str(), kKindInvalid},
        {"1023 bytes, missing", longest_allowed.c_str(), kKindBadSource},
        {"missing", "/nonexistent/clip.mp4", kKindBadSource},
        {"directory", directory.c_str(), kKindNotAFile},
        {"zero bytes", empty_path.c_str(), kKindBadSource},
        {"random bytes", noise_path.c_str(), kKindBadSource},
        {"no video decoder", undecodable.c_str(), kKindNoDecoder},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Engine media = NewEngine();
        ASSERT_TRUE(media);
        const ErrorCode result = EngineOpen(c.path, media.get());
        EXPECT_NE(result, 0u);
        EXPECT_EQ(ErrorKind(result), c.kind);
        // Nothing of what the failing open built is kept, not even a source
        // whose decoder would not open.
        EXPECT_FALSE(media->stream->format);
        EXPECT_EQ(media->media_kind.load(), kMediaNone);
    }

    // A refused path after a good open keeps nothing of the good one either:
    // a play would otherwise open the earlier file again.
    Engine media = NewEngine();
    ASSERT_TRUE(media);
    const std::string good = FixturePath("open_sar43.mp4");
    ASSERT_EQ(EngineOpen(good.c_str(), media.get()), 0u);
    EXPECT_EQ(ErrorKind(EngineOpen(long_path.c_str(), media.get())), kKindInvalid);
    EXPECT_STREQ(media->path, "");
    EXPECT_FALSE(media->stream->format);
}

TEST_F(EngineOpenTest, SourceWithNeitherAudioNorVideoDescribesNoMedia) {
    ScratchDir dir;
    const std::string cues = dir.Write("cues.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
    Engine media = NewEngine();
    ASSERT_TRUE(media);
    ASSERT_EQ(EngineOpen(FixturePath("open_cover.mp3").c_str(), media.get()), 0u);
    ASSERT_EQ(media->media_kind.load(), kMediaAudioOnly);
    ASSERT_EQ(EngineOpen(cues.c_str(), media.get()), 0u);
    EXPECT_EQ(media->media_kind.load(), kMediaNone);
    EXPECT_EQ(media->audio_stream_index.load(), -1);
    EXPECT_EQ(media->video_stream_index.load(), -1);
    EXPECT_TRUE(media->stream->format);
}

}  // namespace
