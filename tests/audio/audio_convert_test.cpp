// Conversion of decoded audio frames into the device format, and what happens
// when the converter for a new frame format cannot be built.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include "audio/audio_decode.h"
#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"

namespace {

struct EngineCloser {
    void operator()(MediaCtx *media) const { EngineDestroy(media); }
};
using EngineHolder = std::unique_ptr<MediaCtx, EngineCloser>;

struct FrameCloser {
    void operator()(AVFrame *frame) const {
        av_freep(&frame->data[0]);
        av_frame_free(&frame);
    }
};
using TestFrame = std::unique_ptr<AVFrame, FrameCloser>;

// A packed frame whose one buffer holds exactly its samples, nothing more, so
// that a read past the samples is a read past the allocation.
TestFrame MakeFrame(int channels, AVSampleFormat format, int rate, int samples, uint8_t fill) {
    TestFrame frame(av_frame_alloc());
    av_channel_layout_default(&frame->ch_layout, channels);
    frame->format = format;
    frame->sample_rate = rate;
    frame->nb_samples = samples;
    const size_t bytes = static_cast<size_t>(av_get_bytes_per_sample(format)) * channels * samples;
    frame->data[0] = static_cast<uint8_t *>(av_malloc(bytes));
    std::memset(frame->data[0], fill, bytes);
    frame->linesize[0] = static_cast<int>(bytes);
    frame->extended_data = frame->data;
    return frame;
}

struct RefusedFormat {
    const char *name;
    int channels;
    AVSampleFormat format;
    int rate;
};

// Formats the resampler refuses to be set up for. The frames are smaller
// than samples x 4 bytes: copied raw at the device's frame size they would
// be read past their end.
const RefusedFormat kRefused[] = {
    {"mono 16-bit", 1, AV_SAMPLE_FMT_S16, 0},
    {"mono 8-bit", 1, AV_SAMPLE_FMT_U8, 0},
    {"stereo 8-bit", 2, AV_SAMPLE_FMT_U8, -44100},
};

TEST(AudioConvert, FormatWithoutConverterIsNeverCopiedRaw) {
    for (const RefusedFormat &c : kRefused) {
        SCOPED_TRACE(c.name);
        EngineHolder media(EngineCreate());
        ASSERT_TRUE(media);
        // As after the open of a device-format stream: no converter needed.
        media->source_channels = 2;
        media->source_sample_rate = kDeviceSampleRate;
        media->source_sample_format = AV_SAMPLE_FMT_S16;
        TestFrame frame = MakeFrame(c.channels, c.format, c.rate, 4096, 0x40);
        // Each frame of the format tries the rebuild again and is refused.
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(ConvertAudioFrame(media.get(), frame.get()), -1) << "round " << round;
            EXPECT_FALSE(media->audio_converter);
        }
    }
}

TEST(AudioConvert, ConvertsAgainOnceAFormatIsUsable) {
    EngineHolder media(EngineCreate());
    ASSERT_TRUE(media);
    TestFrame refused = MakeFrame(1, AV_SAMPLE_FMT_S16, 0, 1024, 0x40);
    EXPECT_EQ(ConvertAudioFrame(media.get(), refused.get()), -1);

    // 48 kHz stereo goes through the converter (which keeps a little back).
    TestFrame converted = MakeFrame(2, AV_SAMPLE_FMT_S16, 48000, 4800, 0);
    const int32_t bytes = ConvertAudioFrame(media.get(), converted.get());
    EXPECT_GT(bytes, 4000 * kDeviceFrameBytes);
    EXPECT_LE(bytes, 4410 * kDeviceFrameBytes);
    EXPECT_TRUE(media->audio_converter);
    // The refused format still is refused afterwards.
    EXPECT_EQ(ConvertAudioFrame(media.get(), refused.get()), -1);
    EXPECT_EQ(ConvertAudioFrame(media.get(), refused.get()), -1);

    // A device-format frame through its own (pass-through) converter keeps
    // its samples.
    TestFrame device = MakeFrame(2, AV_SAMPLE_FMT_S16, kDeviceSampleRate, 1000, 0);
    auto *samples = reinterpret_cast<int16_t *>(device->data[0]);
    for (int i = 0; i < 2000; ++i) {
        samples[i] = static_cast<int16_t>(i * 7);
    }
    ASSERT_EQ(ConvertAudioFrame(media.get(), device.get()), 1000 * kDeviceFrameBytes);
    EXPECT_EQ(std::memcmp(media->stream->audio_buffer, device->data[0], 4000), 0);
}

// A packed 16-bit frame at the device rate whose every sample of channel c
// is values[c]; layout null: an unspecified one of values.size() channels.
TestFrame MakeLevelFrame(const char *layout, const std::vector<int16_t> &values, int samples) {
    const int channels = static_cast<int>(values.size());
    TestFrame frame = MakeFrame(channels, AV_SAMPLE_FMT_S16, kDeviceSampleRate, samples, 0);
    av_channel_layout_uninit(&frame->ch_layout);
    frame->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    frame->ch_layout.nb_channels = channels;
    if (layout != nullptr) {
        EXPECT_EQ(av_channel_layout_from_string(&frame->ch_layout, layout), 0) << layout;
    }
    auto *pcm = reinterpret_cast<int16_t *>(frame->data[0]);
    for (int i = 0; i < samples; ++i) {
        for (int c = 0; c < channels; ++c) {
            pcm[i * channels + c] = values[static_cast<size_t>(c)];
        }
    }
    return frame;
}

// The left and right sample in the middle of what the last conversion wrote.
std::pair<int, int> MiddleFrame(const MediaCtx *media, int32_t bytes) {
    const auto *pcm = reinterpret_cast<const int16_t *>(media->stream->audio_buffer);
    const int32_t middle = bytes / kDeviceFrameBytes / 2;
    return {pcm[2 * middle], pcm[2 * middle + 1]};
}

TEST(AudioConvert, EachFrameIsFoldedByItsOwnLayout) {
    struct Case {
        const char *layout;              // null: unspecified
        std::vector<int16_t> values;     // per channel
        int left;
        int right;
    };
    // Cases in a row of the same channel count: a new layout alone makes a
    // new converter. The centre goes to both sides at -3 dB and the fold is
    // scaled down so that it cannot clip; the low-frequency channel is left
    // out, the back or side ones go to their side at -3 dB; ten unnamed
    // channels, which no layout names, play their first two.
    const Case cases[] = {
        {"3.0", {0, 0, 8000}, 3314, 3314},
        {"2.1", {0, 0, 8000}, 0, 0},
        {"3.0", {1000, -1000, 8000}, 3900, 2728},
        {nullptr, {1000, -2000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000}, 1000, -2000},
        {"quad", {4000, 0, 0, 4000}, 2343, 1657},
        {"quad(side)", {4000, 0, 0, 4000}, 2343, 1657},
    };
    EngineHolder media(EngineCreate());
    ASSERT_TRUE(media);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.layout != nullptr ? c.layout : "unspecified");
        TestFrame frame = MakeLevelFrame(c.layout, c.values, 1024);
        const int32_t bytes = ConvertAudioFrame(media.get(), frame.get());
        ASSERT_GT(bytes, 0);
        const std::pair<int, int> middle = MiddleFrame(media.get(), bytes);
        EXPECT_NEAR(middle.first, c.left, 2);
        EXPECT_NEAR(middle.second, c.right, 2);
    }
}

}  // namespace
