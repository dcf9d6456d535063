// The external audio track loader, checked by what it delivers.
#include "audio/audio_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/av_log_capture.h"
#include "support/fixtures.h"
#include "support/tone_analysis.h"

namespace {

struct LoaderCloser {
    void operator()(AudioLoader *loader) const { AudioClose(loader); }
};
using LoaderHolder = std::unique_ptr<AudioLoader, LoaderCloser>;

LoaderHolder OpenForDevice(const std::string &path) {
    LoaderHolder loader(AudioLoad2(path.c_str()));
    if (loader) {
        EXPECT_EQ(AudioSetOutFormat(loader.get(), 2, 44100), 1);
    }
    return loader;
}

// Everything the loader delivers in reads of the given size, until it
// reports the end of the file.
std::vector<uint8_t> ReadAll(AudioLoader *loader, int32_t read_size) {
    std::vector<uint8_t> all;
    std::vector<uint8_t> chunk(read_size);
    for (;;) {
        int32_t size = read_size;
        EXPECT_EQ(AudioGetData(loader, chunk.data(), &size), 1);
        all.insert(all.end(), chunk.begin(), chunk.begin() + size);
        if (size < read_size) {
            return all;
        }
    }
}

const int16_t *Samples(const std::vector<uint8_t> &bytes) {
    return reinterpret_cast<const int16_t *>(bytes.data());
}

TEST(AudioLoaderOpen, GivesNoLoaderForWhatCannotBePlayed) {
    ScratchDir dir;
    const std::string no_audio = dir.Write("talk.srt", "1\n00:00:01,000 --> 00:00:02,000\nhello\n\n");
    EXPECT_EQ(AudioLoad2(nullptr), nullptr);
    EXPECT_EQ(AudioLoad2(""), nullptr);
    EXPECT_EQ(AudioLoad2(dir.File("missing.wav").c_str()), nullptr);
    EXPECT_EQ(AudioLoad2(no_audio.c_str()), nullptr);
}

TEST(AudioLoaderOpen, TracesTheOpenWithItsExactTexts) {
    AvLogCapture log;
    const std::string path = FixturePath("loader_440_44100_stereo.wav");
    LoaderHolder loader(AudioLoad2(path.c_str()));
    ASSERT_TRUE(loader);
    EXPECT_TRUE(log.Contains("AudioLoad2  avformat_find_stream_info start probesize:5000000\n"));
    EXPECT_EQ(log.FirstWithPrefix("AudioLoad2  avformat_find_stream_info end ret:0  elapse:")
                  .back(), '\n');
    EXPECT_TRUE(log.Contains("AudioLoad2 audio_src_fmt:1\n"));
    EXPECT_TRUE(log.Contains("AudioLoad2 suc! " + path + "\n"));
}

TEST(AudioLoaderRead, DeviceFormatWavPassesThroughUnchanged) {
    AvLogCapture log;
    const std::string path = FixturePath("loader_440_44100_stereo.wav");
    LoaderHolder loader = OpenForDevice(path);
    ASSERT_TRUE(loader);
    // Needing no converter, it traces no conversion set-up.
    EXPECT_EQ(log.CountWithPrefix("AudioSetOutFormat"), 0u);

    std::vector<uint8_t> expected = ReadWavData(path);
    ASSERT_EQ(expected.size(), 176400u);
    std::vector<uint8_t> got = ReadAll(loader.get(), 3000);
    EXPECT_EQ(got, expected);
}

TEST(AudioLoaderRead, SurroundAacBecomesDeviceFormat) {
    AvLogCapture log;
    LoaderHolder loader = OpenForDevice(FixturePath("loader_1000_48k_51.m4a"));
    ASSERT_TRUE(loader);
    EXPECT_TRUE(log.Contains("AudioSetOutFormat src ch:6 freq:48000 fmt:8 layout:63 \n"));
    EXPECT_TRUE(log.Contains("AudioSetOutFormat tag ch:2 freq:44100 fmt:1 layout:3 \n"));

    std::vector<uint8_t> got = ReadAll(loader.get(), 4096);
    ASSERT_EQ(got.size() % 4, 0u);
    // One second at 48 kHz comes out as about one second at 44.1 kHz: every
    // 1024 input samples give about 941 output frames.
    const size_t frames = got.size() / 4;
    EXPECT_NEAR(static_cast<double>(frames), 44100.0, 44100.0 * 0.03);
    const size_t middle = frames / 4;
    for (int channel = 0; channel < 2; ++channel) {
        EXPECT_NEAR(ToneFrequency(Samples(got) + middle * 2, frames / 2, 2, channel, 44100),
                    1000.0, 10.0);
        EXPECT_GT(ToneLevel(Samples(got) + middle * 2, frames / 2, 2, channel), 300.0);
    }
}

TEST(AudioLoaderRead, FollowsAFormatChangeInsideTheFile) {
    auto read_file = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ScratchDir dir;
    const std::string joined =
        dir.Write("joined.aac", read_file(FixturePath("loader_440_44100_stereo.aac")) +
                                    read_file(FixturePath("loader_1000_48k_mono.aac")));
    AvLogCapture log;
    LoaderHolder loader = OpenForDevice(joined);
    ASSERT_TRUE(loader);
    std::vector<uint8_t> got = ReadAll(loader.get(), 4096);
    EXPECT_TRUE(log.Contains("AudioGetData attr change! channels:1 sample_rate:48000 sample_fmt:8\n"));

    // Both halves come out at 44.1 kHz: 440 Hz, then 1000 Hz on both channels.
    // Raw AAC keeps the encoder's priming and padding: 23552 samples at
    // 44.1 kHz and 25600 at 48 kHz, 47072 frames in all.
    const size_t frames = got.size() / 4;
    EXPECT_NEAR(static_cast<double>(frames), 47072.0, 100.0);
    const size_t quarter = frames / 4;
    for (int channel = 0; channel < 2; ++channel) {
        EXPECT_NEAR(ToneFrequency(Samples(got) + quarter / 2 * 2, quarter, 2, channel, 44100), 440.0,
                    5.0);
        EXPECT_NEAR(ToneFrequency(Samples(got) + (frames / 2 + quarter / 2) * 2, quarter, 2, channel,
                                  44100),
                    1000.0, 10.0);
    }
}

TEST(AudioLoaderRead, ReadAtTheEndReturnsTheRemainderThenNothing) {
    AvLogCapture log;
    LoaderHolder loader = OpenForDevice(FixturePath("loader_440_44100_stereo.wav"));
    ASSERT_TRUE(loader);
    std::vector<uint8_t> buffer(176400);
    int32_t size = 176400 - 1000;
    ASSERT_EQ(AudioGetData(loader.get(), buffer.data(), &size), 1);
    ASSERT_EQ(size, 176400 - 1000);

    size = 4096;
    ASSERT_EQ(AudioGetData(loader.get(), buffer.data(), &size), 1);
    EXPECT_EQ(size, 1000);
    EXPECT_TRUE(log.Contains("AudioGetData read over! *size:1000\n"));
    size = 4096;
    ASSERT_EQ(AudioGetData(loader.get(), buffer.data(), &size), 1);
    EXPECT_EQ(size, 0);

    // A seek back brings the track back.
    ASSERT_EQ(AudioSeek(loader.get(), 0), 1);
    size = 4096;
    ASSERT_EQ(AudioGetData(loader.get(), buffer.data(), &size), 1);
    EXPECT_EQ(size, 4096);
}

TEST(AudioLoaderSeek, HonoursTheFileStartTimeAndDropsEarlierData) {
    AvLogCapture log;
    LoaderHolder loader = OpenForDevice(FixturePath("loader_rising_300_600.ts"));
    ASSERT_TRUE(loader);
    // The tone of second s is 300 + 100 s Hz; seeks go forward and back.
    struct Case {
        int64_t seconds;
        double frequency;
    };
    const Case cases[] = {{2, 500.0}, {0, 300.0}, {3, 600.0}, {1, 400.0}};
    std::vector<uint8_t> buffer(4 * 8820);   // 0.2 s
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        log.Clear();
        ASSERT_EQ(AudioSeek(loader.get(), c.seconds * 1000000), 1);
        const std::string expected = "AudioSeek time_start:" + std::to_string(c.seconds * 1000000) +
                                     " time_stamp:" + std::to_string(c.seconds * 1000000 + 1400000) +
                                     " size_fifo:0 line:";
        EXPECT_NE(log.FirstWithPrefix(expected), "");
        int32_t size = static_cast<int32_t>(buffer.size());
        ASSERT_EQ(AudioGetData(loader.get(), buffer.data(), &size), 1);
        ASSERT_EQ(size, static_cast<int32_t>(buffer.size()));
        // Skip the first 20 ms: the step between tones is not clean.
        EXPECT_NEAR(ToneFrequency(Samples(buffer) + 2 * 882, 8820 - 882, 2, 0, 44100), c.frequency,
                    c.frequency * 0.03);
    }
}

TEST(AudioLoaderCalls, RefuseMissingArguments) {
    int32_t size = 16;
    uint8_t out[16];
    EXPECT_LT(AudioSetOutFormat(nullptr, 2, 44100), 0);
    EXPECT_LT(AudioGetData(nullptr, out, &size), 0);
    EXPECT_LT(AudioSeek(nullptr, 0), 0);
    EXPECT_LT(AudioClose(nullptr), 0);

    LoaderHolder loader = OpenForDevice(FixturePath("loader_440_44100_stereo.wav"));
    ASSERT_TRUE(loader);
    EXPECT_LT(AudioSetOutFormat(loader.get(), 0, 44100), 0);
    EXPECT_LT(AudioGetData(loader.get(), nullptr, &size), 0);
    EXPECT_LT(AudioGetData(loader.get(), out, nullptr), 0);
    size = -1;
    EXPECT_LT(AudioGetData(loader.get(), out, &size), 0);
}

}  // namespace
