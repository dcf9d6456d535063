// Sound of more than two channels folded to the device's stereo: played by
// the engine (push mode) and read through the external track loader, each
// compared tone by tone with what the ffmpeg CLI makes of the same file with
// "-ac 2".
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_loader.h"
#include "engine/engine_start.h"
#include "engine/open_source.h"
#include "engine/engine_stop.h"
#include "engine/media_ctx.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"
#include "support/tone_analysis.h"
#include "support/wait_for.h"

namespace {

constexpr int kRate = 44100;
constexpr int kSourceRate = 48000;
constexpr double kSourceSeconds = 1.0;
constexpr double kToneScale = 0.3;
// The stretch compared: whole periods of every tone (all are multiples of
// 50 Hz), clear of the resampler's start.
constexpr size_t kFromFrame = kRate / 5;
constexpr size_t kCompareFrames = kRate / 2;
// A tone this much weaker than in the source (-40 dB) counts as absent.
constexpr double kAbsentAmplitude = kToneScale * 32768.0 / 100.0;

// Frequency of the n-th channel's tone.
double ChannelTone(int channel) { return 400.0 + 150.0 * channel; }

struct Layout {
    const char *name;
    int channels;
};

// The named layouts, each as a FLAC file with one tone per channel; the
// first five were folded wrongly when only the channel count was looked at.
const Layout kLayouts[] = {
    {"7.1", 8},       {"6.1", 7},        {"5.0", 5},      {"quad", 4},
    {"2.1", 3},       {"5.1", 6},        {"5.1(side)", 6}, {"3.0", 3},
    {"4.0", 4},       {"6.0(front)", 6}, {"7.1(wide)", 8}, {"octagonal", 8},
    {"hexagonal", 6}, {"mono", 1},
};

// A file name for the layout.
std::string FileStem(const Layout &layout) {
    std::string stem = layout.name;
    for (char &c : stem) {
        if (c == '(' || c == ')' || c == '.') {
            c = '_';
        }
    }
    return stem;
}

// Makes the file of the layout and the reference fold of it; false when the
// ffmpeg CLI failed.
bool MakeSourceAndReference(const Layout &layout, const std::string &source, const std::string &reference) {
    std::string exprs;
    for (int c = 0; c < layout.channels; ++c) {
        exprs += (c > 0 ? "|" : "") + std::to_string(kToneScale) + "*sin(2*PI*" +
                 std::to_string(static_cast<int>(ChannelTone(c))) + "*t)";
    }
    const std::string generator = "-f lavfi -i \"aevalsrc=exprs='" + exprs + "':c=" + layout.name +
                                  ":s=" + std::to_string(kSourceRate) +
                                  ":d=" + std::to_string(kSourceSeconds) + "\"";
    return RunFfmpeg(generator + " -c:a flac -sample_fmt s16 " + source) &&
           RunFfmpeg("-i " + source + " -ac 2 -ar " + std::to_string(kRate) + " -c:a pcm_s16le " + reference);
}

// Each channel tone on each side of the folded sound within 1 dB of the
// reference, and absent where the reference lacks it.
void ExpectSameFold(const std::vector<int16_t> &folded, const std::vector<int16_t> &reference,
                    int source_channels) {
    ASSERT_GE(folded.size(), 2 * (kFromFrame + kCompareFrames));
    ASSERT_GE(reference.size(), 2 * (kFromFrame + kCompareFrames));
    for (int side = 0; side < 2; ++side) {
        for (int c = 0; c < source_channels; ++c) {
            SCOPED_TRACE("tone of channel " + std::to_string(c) + (side == 0 ? " on the left" : " on the right"));
            const double expected = ToneAmplitude(reference.data() + 2 * kFromFrame, kCompareFrames, 2, side, kRate,
                                                  ChannelTone(c));
            const double got = ToneAmplitude(folded.data() + 2 * kFromFrame, kCompareFrames, 2, side, kRate,
                                             ChannelTone(c));
            if (expected < kAbsentAmplitude) {
                EXPECT_LT(got, kAbsentAmplitude) << "reference " << expected;
            } else {
                EXPECT_NEAR(20.0 * std::log10(got / expected), 0.0, 1.0) << got << " against " << expected;
            }
        }
    }
}

std::vector<int16_t> WavSamples(const std::string &path) {
    const std::vector<uint8_t> bytes = ReadWavData(path);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The engine playing a file in push mode, its audio recorded from the sink.
class PushPlayback {
public:
    ~PushPlayback() {
        if (media_ != nullptr) {
            media_->abort_request = kAbortHostStop;
            EXPECT_EQ(EngineStop(media_), 0u);
            EngineDestroy(media_);
        }
    }

    bool Play(const std::string &path) {
        media_ = EngineCreate();
        if (media_ == nullptr) {
            return false;
        }
        media_->audio_sink = &PushPlayback::OnAudio;
        media_->callback_user = this;
        return EngineOpen(path.c_str(), media_) == 0 && EnginePlay(media_) == 0;
    }

    size_t FrameCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_.size() / 2;
    }

    std::vector<int16_t> Samples() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }

private:
    static int32_t OnAudio(const uint8_t *pcm, int32_t length, void *user) {
        auto *self = static_cast<PushPlayback *>(user);
        const auto *samples = reinterpret_cast<const int16_t *>(pcm);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->samples_.insert(self->samples_.end(), samples, samples + length / 2);
        return 0;
    }

    MediaCtx *media_ = nullptr;
    std::mutex mutex_;
    std::vector<int16_t> samples_;
};

struct LoaderCloser {
    void operator()(AudioLoader *loader) const { AudioClose(loader); }
};
using LoaderHolder = std::unique_ptr<AudioLoader, LoaderCloser>;

// Everything the loader delivers for the device format, until the end.
std::vector<int16_t> LoadAll(const std::string &path) {
    LoaderHolder loader(AudioLoad2(path.c_str()));
    std::vector<int16_t> all;
    if (!loader) {
        ADD_FAILURE() << "no loader";
        return all;
    }
    EXPECT_EQ(AudioSetOutFormat(loader.get(), 2, kRate), 1);
    std::vector<uint8_t> chunk(16384);
    for (;;) {
        int32_t size = static_cast<int32_t>(chunk.size());
        if (AudioGetData(loader.get(), chunk.data(), &size) != 1) {
            ADD_FAILURE() << "read failed";
            return all;
        }
        const auto *samples = reinterpret_cast<const int16_t *>(chunk.data());
        all.insert(all.end(), samples, samples + size / 2);
        if (size < static_cast<int32_t>(chunk.size())) {
            return all;
        }
    }
}

class ChannelFold : public ::testing::Test {
protected:
    AvLogCapture log_;
    ScratchDir dir_;
};

TEST_F(ChannelFold, EnginePlaysEachLayoutFoldedAsTheFfmpegCli) {
    for (const Layout &layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const std::string source = dir_.File(FileStem(layout) + ".flac");
        const std::string reference = dir_.File(FileStem(layout) + ".wav");
        ASSERT_TRUE(MakeSourceAndReference(layout, source, reference));
        PushPlayback playback;
        ASSERT_TRUE(playback.Play(source));
        ASSERT_TRUE(WaitFor([&] { return playback.FrameCount() >= kFromFrame + kCompareFrames; }, 30.0));
        ExpectSameFold(playback.Samples(), WavSamples(reference), layout.channels);
    }
}

TEST_F(ChannelFold, ExternalTrackLoaderFoldsEachLayoutAsTheFfmpegCli) {
    for (const Layout &layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const std::string source = dir_.File(FileStem(layout) + ".flac");
        const std::string reference = dir_.File(FileStem(layout) + ".wav");
        ASSERT_TRUE(MakeSourceAndReference(layout, source, reference));
        ExpectSameFold(LoadAll(source), WavSamples(reference), layout.channels);
    }
}

}  // namespace
