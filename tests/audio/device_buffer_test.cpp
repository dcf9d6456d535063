// Filling the device buffer: leftover store, chunk placement, channel
// selection and the spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <deque>
#include <vector>

#include "audio/audio_device.h"
#include "core/heard_clock.h"
#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"

namespace {

// A chunk source that plays back a script of chunk lengths; chunk number n is
// filled with the byte value n + 1 so that the test can tell where each byte
// came from.
struct ChunkScript {
    std::deque<int32_t> lengths;
    int calls = 0;
};
ChunkScript g_script;

int32_t ScriptedChunk(MediaCtx *media) {
    ++g_script.calls;
    if (g_script.lengths.empty()) {
        return 0;
    }
    const int32_t got = g_script.lengths.front();
    g_script.lengths.pop_front();
    if (got > 0) {
        std::memset(media->stream->audio_buffer, g_script.calls, static_cast<size_t>(got));
    }
    return got;
}

struct MediaDeleter {
    void operator()(MediaCtx *media) const { EngineDestroy(media); }
};

class FillBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = ChunkScript();
        media_.reset(EngineCreate());
        ASSERT_NE(media_, nullptr);
        media_->leftover_buffer.reset(static_cast<uint8_t *>(av_mallocz(kLeftoverBytes)));
        media_->leftover_length = 0;
        media_->status = kStatusPlaying;
        media_->media_kind = kMediaAudioVideo;
        media_->audio_decoding_enabled = 1;
        media_->late_start_audio_armed = 0;
        out_.assign(kLen, 0xEE);
    }
    void SetLeftover(int32_t length, uint8_t value) {
        std::memset(media_->leftover_buffer.get(), value, static_cast<size_t>(length));
        media_->leftover_length = length;
    }
    ErrorCode Fill() { return FillAudioBufferFrom(media_.get(), out_.data(), kLen, &ScriptedChunk); }
    // Number of bytes of out_ equal to value in [from, to).
    int Count(uint8_t value, int from, int to) const {
        int n = 0;
        for (int i = from; i < to; ++i) {
            n += out_[i] == value ? 1 : 0;
        }
        return n;
    }

    static constexpr int kLen = 4096;
    std::unique_ptr<MediaCtx, MediaDeleter> media_;
    std::vector<uint8_t> out_;
};

TEST_F(FillBuffer, LeftoverAsLongAsTheBufferFillsItWithoutDecoding) {
    SetLeftover(kLen, 7);
    EXPECT_EQ(Fill(), 0u);
    EXPECT_EQ(Count(7, 0, kLen), kLen);
    EXPECT_EQ(media_->leftover_length.load(), 0);
    EXPECT_EQ(g_script.calls, 0);
}

TEST_F(FillBuffer, LongerLeftoverKeepsItsTailAtTheFront) {
    SetLeftover(kLen + 100, 7);
    std::memset(media_->leftover_buffer.get() + kLen, 9, 100);
    EXPECT_EQ(Fill(), 0u);
    EXPECT_EQ(Count(7, 0, kLen), kLen);
    ASSERT_EQ(media_->leftover_length.load(), 100);
    EXPECT_EQ(media_->leftover_buffer.get()[0], 9);
    EXPECT_EQ(media_->leftover_buffer.get()[99], 9);
}

TEST_F(FillBuffer, ChunksFollowTheLeftoverAndTheirTailWaitsForTheNextCall) {
    SetLeftover(1000, 7);
    g_script.lengths = {2000, 3000};
    EXPECT_EQ(Fill(), 0u);
    EXPECT_EQ(Count(7, 0, 1000), 1000);
    EXPECT_EQ(Count(1, 1000, 3000), 2000);
    EXPECT_EQ(Count(2, 3000, kLen), kLen - 3000);
    EXPECT_EQ(media_->leftover_length.load(), 3000 - (kLen - 3000));
    // The tail is played first by the next call.
    g_script.lengths = {kLen};
    EXPECT_EQ(Fill(), 0u);
    EXPECT_EQ(Count(2, 0, 1904), 1904);
    EXPECT_EQ(Count(3, 1904, kLen), kLen - 1904);
}

TEST_F(FillBuffer, AChunkThatFillsTheRestExactlyLeavesNoLeftover) {
    g_script.lengths = {1096, 3000};
    EXPECT_EQ(Fill(), 0u);
    EXPECT_EQ(Count(1, 0, 1096), 1096);
    EXPECT_EQ(Count(2, 1096, kLen), 3000);
    EXPECT_EQ(media_->leftover_length.load(), 0);
    EXPECT_EQ(g_script.calls, 2);
}

TEST_F(FillBuffer, WithoutAudioTheRestStaysSilent) {
    g_script.lengths = {1000, 0};
    EXPECT_EQ(Fill(), 0u);
    EXPECT_EQ(Count(1, 0, 1000), 1000);
    EXPECT_EQ(Count(0, 1000, kLen), kLen - 1000);
}

TEST_F(FillBuffer, AChunkLargerThanTheStoreIsCutAtItsEnd) {
    g_script.lengths = {kAudioBufferBytes};
    EXPECT_EQ(Fill(), 0u);
    EXPECT_EQ(Count(1, 0, kLen), kLen);
    EXPECT_EQ(media_->leftover_length.load(), kLeftoverBytes);
}

TEST_F(FillBuffer, NetworkSourceWithoutAudioPlaysSilenceEvenAfterLeftover) {
    media_->network_source = 1;
    SetLeftover(1000, 7);
    g_script.lengths = {0};
    EXPECT_EQ(Fill(), 0u);
    EXPECT_EQ(Count(0, 0, kLen), kLen);
}

TEST_F(FillBuffer, RefusalsAndStops) {
    struct Case {
        int32_t kind;
        int32_t status;
        bool refused;
    };
    const Case cases[] = {
        {kMediaVideoOnly, kStatusPlaying, true},
        {kMediaAudioOnly, kStatusStopped, false},
    };
    for (const Case &c : cases) {
        media_->media_kind = c.kind;
        media_->status = c.status;
        g_script = ChunkScript();
        g_script.lengths = {kLen};
        out_.assign(kLen, 0xEE);
        const ErrorCode code = Fill();
        EXPECT_EQ(code != 0, c.refused) << c.kind;
        if (c.refused) {
            EXPECT_EQ(ErrorKind(code), kKindInvalid);
        }
        EXPECT_EQ(Count(0, 0, kLen), kLen) << c.kind;
        EXPECT_EQ(g_script.calls, 0) << c.kind;
    }
    EXPECT_EQ(ErrorKind(FillAudioBufferFrom(nullptr, out_.data(), kLen, &ScriptedChunk)), kKindInvalid);
    EXPECT_EQ(ErrorKind(FillAudioBufferFrom(media_.get(), out_.data(), 0, &ScriptedChunk)), kKindInvalid);
}

TEST_F(FillBuffer, PublishesTheAudioClockUnlessSeeking) {
    media_->stream->audio_clock = 3.5;
    g_script.lengths = {kLen};
    Fill();
    EXPECT_DOUBLE_EQ(media_->published_audio_clock.load(), 3.5);
    media_->stream->seeking = 1;
    media_->stream->audio_clock = 4.0;
    g_script.lengths = {kLen};
    Fill();
    EXPECT_DOUBLE_EQ(media_->published_audio_clock.load(), 3.5);
}

// After each fill the heard clock is the clock at the end of the audio
// produced less the leftover, the audio just placed in the buffer and the
// buffer the device still plays ahead of it; the published audio clock (the
// play position) stays the audio clock.
TEST_F(FillBuffer, HeardClockIsTheProducedClockLessWhatIsQueued) {
    struct Case {
        const char *name;
        int32_t leftover;
        std::deque<int32_t> chunks;
        bool heard;
        int32_t queued;   // bytes between the produced end and what is heard
    };
    const Case cases[] = {
        {"leftover fills the buffer", kLen, {}, true, kLen + kLen},
        {"longer leftover keeps its tail", 6000, {}, true, kLen + kLen + 1904},
        {"chunks and their tail", 0, {3000, 3000}, true, kLen + kLen + 1904},
        {"chunk fills the rest exactly", 1096, {3000}, true, kLen + kLen},
        {"audio runs out in the buffer", 0, {1000}, true, kLen + 1000},
        {"no audio at all", 0, {}, false, 0},
    };
    for (const Case &c : cases) {
        SetUp();
        media_->produced_audio_clock = 3.0;
        media_->stream->audio_clock = 2.98;
        NoteAudioProduced(media_.get());
        if (c.leftover > 0) {
            SetLeftover(c.leftover, 7);
        }
        g_script.lengths = c.chunks;
        ASSERT_EQ(Fill(), 0u) << c.name;
        double heard = 0.0;
        ASSERT_EQ(ReadHeardClock(media_.get(), HeardClockWallTime(), 1.0, &heard), c.heard) << c.name;
        if (c.heard) {
            EXPECT_NEAR(heard, 3.0 - (c.queued / 4) / 44100.0, 1e-3) << c.name;
        }
        EXPECT_DOUBLE_EQ(media_->published_audio_clock.load(), c.leftover >= kLen ? 0.0 : 2.98) << c.name;
    }
}

TEST_F(FillBuffer, LateAudioStartPlaysSilenceWhileTheClockCatchesUp) {
    media_->first_audio_timestamp = 12.0;
    media_->late_start_audio_armed = 1;
    media_->published_audio_clock = 11.99;
    SetLeftover(1000, 7);
    g_script.lengths = {kLen, kLen};
    EXPECT_EQ(Fill(), 0u);
    EXPECT_EQ(Count(0, 0, kLen), kLen);
    EXPECT_NEAR(media_->published_audio_clock.load(), 11.99 + 1024.0 / 44100.0, 1e-9);
    // The clock has passed the first audio: decoding is on again.
    EXPECT_EQ(media_->late_start_audio_armed.load(), 0);
    EXPECT_EQ(media_->audio_decoding_enabled.load(), 1);
}

TEST(ChannelSelection, CopiesOneSideOverTheOther) {
    struct Case {
        int32_t channel;
        int16_t left, right;
    };
    const Case cases[] = {{0, 100, -5}, {1, 100, 100}, {2, -5, -5}, {3, 100, -5}, {-1, 100, -5}};
    for (const Case &c : cases) {
        int16_t frames[4] = {100, -5, 100, -5};
        SelectAudioChannel(reinterpret_cast<uint8_t *>(frames), sizeof frames, c.channel);
        for (int f = 0; f < 2; ++f) {
            EXPECT_EQ(frames[2 * f], c.left) << c.channel;
            EXPECT_EQ(frames[2 * f + 1], c.right) << c.channel;
        }
    }
}

// Left: a full-scale sine at the centre of bin 40; right: another loud tone.
std::vector<int16_t> StereoTestSignal(bool rightSilent) {
    std::vector<int16_t> pcm(1024 * 2);
    for (int n = 0; n < 1024; ++n) {
        pcm[2 * n] = static_cast<int16_t>(32767.0 * std::sin(2.0 * M_PI * 40.0 * n / 512.0));
        pcm[2 * n + 1] = rightSilent ? 0 : static_cast<int16_t>(20000.0 * std::sin(2.0 * M_PI * 100.0 * n / 512.0));
    }
    return pcm;
}

TEST(Spectrum, LeftSinePeaksAtItsBinAndMatchesTheWeightedTransform) {
    const std::vector<int16_t> pcm = StereoTestSignal(false);
    float values[kSpectrumValues];
    ASSERT_TRUE(ComputeSpectrum(reinterpret_cast<const uint8_t *>(pcm.data()), values));

    // Reference: the weighted left samples through a plain DFT, over 44100.
    std::vector<double> weighted(512);
    for (int n = 0; n < 512; ++n) {
        const double offset = (n - 512) / 512.0;
        weighted[n] = (1.0 - offset * offset) * pcm[2 * n];
    }
    int peak = 0;
    double peakMagnitude = 0.0;
    for (int k = 1; k < 256; ++k) {
        std::complex<double> sum = 0.0;
        for (int n = 0; n < 512; ++n) {
            sum += weighted[n] * std::polar(1.0, -2.0 * M_PI * k * n / 512.0);
        }
        const double expected = std::abs(sum) / 44100.0;
        const double got = std::hypot(values[2 * k], values[2 * k + 1]);
        EXPECT_NEAR(got, expected, 1e-3 * std::max(1.0, expected)) << "bin " << k;
        if (got > peakMagnitude) {
            peakMagnitude = got;
            peak = k;
        }
    }
    EXPECT_EQ(peak, 40);
    double dc = 0.0;
    for (int n = 0; n < 512; ++n) {
        dc += weighted[n];
    }
    EXPECT_NEAR(values[0], dc / 44100.0, 1e-2);

    // The right channel never contributes.
    const std::vector<int16_t> leftOnly = StereoTestSignal(true);
    float leftValues[kSpectrumValues];
    ASSERT_TRUE(ComputeSpectrum(reinterpret_cast<const uint8_t *>(leftOnly.data()), leftValues));
    EXPECT_EQ(std::memcmp(values, leftValues, sizeof values), 0);
}

}  // namespace
