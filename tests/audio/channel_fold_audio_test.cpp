// Sound of more than two channels folded to the device's stereo: played by
// the engine (push mode), played through the sound device as the host's
// callbacks see it, and read through the external track loader, each
// compared tone by tone with what the ffmpeg CLI makes of the same file with
// "-ac 2".
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_loader.h"
#include "core/media_ctx.h"
#include "core/player_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"
#include "support/gl_drivers.h"
#include "support/tone_analysis.h"
#include "support/wait_for.h"
#include "support/x11_window.h"
#include "quorvel.h"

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

// Each channel tone on each side of the folded sound (from its first frame)
// within 1 dB of the reference, and absent where the reference lacks it.
// reference_sides names the side of the reference each side is compared with.
void ExpectSameFold(const std::vector<int16_t> &folded, const std::vector<int16_t> &reference,
                    int source_channels, size_t first = 0, const int (&reference_sides)[2] = {0, 1}) {
    ASSERT_GE(folded.size(), 2 * (first + kFromFrame + kCompareFrames));
    ASSERT_GE(reference.size(), 2 * (kFromFrame + kCompareFrames));
    for (int side = 0; side < 2; ++side) {
        for (int c = 0; c < source_channels; ++c) {
            SCOPED_TRACE("tone of channel " + std::to_string(c) + (side == 0 ? " on the left" : " on the right"));
            const double expected = ToneAmplitude(reference.data() + 2 * kFromFrame, kCompareFrames, 2,
                                                  reference_sides[side], kRate, ChannelTone(c));
            const double got = ToneAmplitude(folded.data() + 2 * (first + kFromFrame), kCompareFrames, 2, side,
                                             kRate, ChannelTone(c));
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

// What the host's audio callbacks saw: every dispatched chunk, and the
// spectrum handed on after each.
struct HostAudio {
    static std::mutex mutex;
    static std::vector<std::vector<int16_t>> chunks;
    static std::vector<std::vector<float>> spectra;

    static void Dispatch(const uint8_t *pcm, int32_t length, int32_t channels) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto *samples = reinterpret_cast<const int16_t *>(pcm);
        chunks.emplace_back(samples, samples + (channels == 2 ? length / 2 : 0));
    }
    static void Spectrum(const float *values, int32_t count) {
        std::lock_guard<std::mutex> lock(mutex);
        spectra.emplace_back(values, values + count);
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        chunks.clear();
        spectra.clear();
    }
    static std::vector<int16_t> Joined() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int16_t> all;
        for (const auto &chunk : chunks) {
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        return all;
    }
};
std::mutex HostAudio::mutex;
std::vector<std::vector<int16_t>> HostAudio::chunks;
std::vector<std::vector<float>> HostAudio::spectra;

// Index of the first frame that is not silent; the frame count when none is.
size_t FirstSoundFrame(const std::vector<int16_t> &pcm) {
    size_t frame = 0;
    while (2 * frame + 1 < pcm.size() && pcm[2 * frame] == 0 && pcm[2 * frame + 1] == 0) {
        ++frame;
    }
    return frame;
}

// Magnitudes of bins 1 to 255 of the 512-point spectrum the device callback
// hands on, computed from the left samples of its chunk by a plain DFT.
std::vector<double> LeftSpectrumMagnitudes(const std::vector<int16_t> &chunk) {
    constexpr int kPoints = 512;
    std::vector<double> weighted(kPoints);
    for (int k = 0; k < kPoints; ++k) {
        const double weight = 1.0 - std::pow((k - kPoints) * (1.0 / kPoints), 2.0);
        weighted[static_cast<size_t>(k)] = weight * chunk[2 * static_cast<size_t>(k)];
    }
    std::vector<double> magnitudes;
    for (int bin = 1; bin < kPoints / 2; ++bin) {
        std::complex<double> sum = 0.0;
        for (int k = 0; k < kPoints; ++k) {
            sum += weighted[static_cast<size_t>(k)] * std::polar(1.0, -2.0 * M_PI * bin * k / kPoints);
        }
        magnitudes.push_back(std::abs(sum) / kRate);
    }
    return magnitudes;
}

const bool kGlDriversHeld = HoldGlDrivers();

class DeviceFold : public ChannelFold {
protected:
    void SetUp() override {
        ASSERT_TRUE(kGlDriversHeld);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        ASSERT_TRUE(window_.ok());
    }
    TestWindow window_{160, 120};
};

TEST_F(DeviceFold, DispatchSpectrumAndChannelSelectionCarryTheFold) {
    const Layout layout = {"7.1", 8};
    const std::string source = dir_.File("device.flac");
    const std::string reference_path = dir_.File("device.wav");
    ASSERT_TRUE(MakeSourceAndReference(layout, source, reference_path));
    const std::vector<int16_t> reference = WavSamples(reference_path);
    struct Case {
        int32_t selection;
        int reference_sides[2];
    };
    // No selection, the left on both sides, the right on both sides.
    const Case cases[] = {{0, {0, 1}}, {1, {0, 0}}, {2, {1, 1}}};
    for (const Case &c : cases) {
        SCOPED_TRACE("channel selection " + std::to_string(c.selection));
        setenv("SDL_DISKAUDIOFILE", dir_.File("device-" + std::to_string(c.selection) + ".pcm").c_str(), 1);
        HostAudio::Clear();
        PlayerCtx *player = Quorvel_Create(window_.handle());
        ASSERT_NE(player, nullptr);
        Quorvel_SetAudioChannel(player, c.selection);
        Quorvel_SetAudioDispatchCallback(player, &HostAudio::Dispatch);
        Quorvel_SetAudioDispatchFFTCallback(player, &HostAudio::Spectrum);
        ASSERT_EQ(Quorvel_OpenFile(player, source.c_str()), 0u);
        ASSERT_EQ(Quorvel_Play(player), 0u);
        const bool played = WaitFor([&] {
            const std::vector<int16_t> heard = HostAudio::Joined();
            return heard.size() / 2 >= FirstSoundFrame(heard) + kFromFrame + kCompareFrames;
        }, 30.0);
        EXPECT_EQ(Quorvel_Close(player), 0u);
        ASSERT_TRUE(played);

        const std::vector<int16_t> heard = HostAudio::Joined();
        ExpectSameFold(heard, reference, layout.channels, FirstSoundFrame(heard), c.reference_sides);

        // Each spectrum is the one of the left side of the chunk dispatched
        // just before it.
        std::lock_guard<std::mutex> lock(HostAudio::mutex);
        ASSERT_EQ(HostAudio::spectra.size(), HostAudio::chunks.size());
        const size_t checked = HostAudio::chunks.size() / 2;
        ASSERT_GE(HostAudio::chunks[checked].size(), 1024u);
        const std::vector<double> expected = LeftSpectrumMagnitudes(HostAudio::chunks[checked]);
        const std::vector<float> &spectrum = HostAudio::spectra[checked];
        ASSERT_EQ(spectrum.size(), 512u);
        for (size_t bin = 1; bin < 256; ++bin) {
            const double got = std::hypot(spectrum[2 * bin], spectrum[2 * bin + 1]);
            EXPECT_NEAR(got, expected[bin - 1], 1e-3 * expected[bin - 1] + 1e-3) << "bin " << bin;
        }
    }
}

}  // namespace
