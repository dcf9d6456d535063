// The audio side of an open: the converter's input layout and the switch of
// the audio decoder to another stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "audio/audio_open.h"
#include "core/error_code.h"
#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/open_source.h"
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
class OpenAudioDecoderTest : public ::testing::Test {
protected:
    AvLogCapture log_;
};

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

TEST(ConverterInputLayout, TheAudiosOwnLayoutElseTheDefaultForTheCount) {
    struct Case {
        const char *given;   // null: unspecified
        int channels;
        uint64_t mask;       // 0: an unspecified layout
    };
    const Case cases[] = {
        {"7.1", 8, AV_CH_LAYOUT_7POINT1},
        {"6.1", 7, AV_CH_LAYOUT_6POINT1},
        {"5.0(side)", 5, AV_CH_LAYOUT_5POINT0},
        {"quad", 4, AV_CH_LAYOUT_QUAD},
        {"2.1", 3, AV_CH_LAYOUT_2POINT1},
        {"5.1(side)", 6, AV_CH_LAYOUT_5POINT1},
        {"downmix", 2, AV_CH_LAYOUT_STEREO_DOWNMIX},
        {nullptr, 1, AV_CH_LAYOUT_MONO},
        {nullptr, 4, AV_CH_LAYOUT_4POINT0},
        {nullptr, 6, AV_CH_LAYOUT_5POINT1_BACK},
        {nullptr, 8, AV_CH_LAYOUT_7POINT1},
        {"quad", 6, AV_CH_LAYOUT_5POINT1_BACK},   // a layout of another count is not the audio's
        {"FR+FL+LFE", 3, AV_CH_LAYOUT_2POINT1},   // nor one in an order of its own
        {nullptr, 10, 0},
        {nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.given ? c.given : "unspecified") + ", " + std::to_string(c.channels));
        AVChannelLayout given{};
        given.order = AV_CHANNEL_ORDER_UNSPEC;
        given.nb_channels = c.channels;
        if (c.given != nullptr) {
            ASSERT_EQ(av_channel_layout_from_string(&given, c.given), 0);
        }
        const AVChannelLayout layout = ConverterInputLayout(given, c.channels);
        EXPECT_EQ(layout.nb_channels, c.channels);
        EXPECT_EQ(layout.order, c.mask != 0 ? AV_CHANNEL_ORDER_NATIVE : AV_CHANNEL_ORDER_UNSPEC);
        EXPECT_EQ(ConverterLayoutMask(given, c.channels), c.mask);
        av_channel_layout_uninit(&given);
    }
}

TEST_F(OpenAudioDecoderTest, SwitchingToAnotherStreamReplacesDecoderAndConverter) {
    Engine media = NewEngine();
    ASSERT_TRUE(media);
    ASSERT_EQ(EngineOpen(FixturePath("open_tracks.mkv").c_str(), media.get()), 0u);
    EXPECT_EQ(media->audio_sample_rate, 48000);
    media->audio_stream_index = 2;
    ASSERT_EQ(OpenAudioDecoder(media.get()), 0u);
    EXPECT_EQ(media->stream->audio_stream, media->stream->format->streams[2]);
    EXPECT_EQ(media->audio_sample_rate, 44100);
    EXPECT_EQ(media->source_sample_rate, 44100);
    EXPECT_EQ(ConverterInputMask(media->audio_converter.get()), 0x4u);

    // Not an audio stream, or out of range: refused, the open decoder stays.
    const AVCodecContext *decoder = media->audio_decoder.get();
    for (int32_t index : {0, 3, 4, 1000}) {
        media->audio_stream_index = index;
        EXPECT_EQ(ErrorKind(OpenAudioDecoder(media.get())), kKindInvalid) << index;
        EXPECT_EQ(media->audio_decoder.get(), decoder);
    }
}

}  // namespace
