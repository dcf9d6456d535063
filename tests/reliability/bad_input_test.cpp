// Bad input at every entry point that takes outside data: each case gets a
// clear result or plays what can be played; none crashes, hangs or leaks
// (the sanitizer passes of the suite judge the last two).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/error_code.h"
#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "platform/text.h"
#include "quorvel.h"
#include "subtitle/subtitle_file.h"
#include "support/fixtures.h"

namespace {

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Put32(std::string *bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        (*bytes)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

void Put16(std::string *bytes, size_t at, uint16_t value) {
    (*bytes)[at] = static_cast<char>(value & 0xFF);
    (*bytes)[at + 1] = static_cast<char>(value >> 8);
}

// A canonical 44-byte WAV header over `data` bytes of samples.
std::string WavFile(uint16_t channels, uint32_t rate, uint16_t bits, size_t data) {
    std::string bytes = std::string("RIFF", 4) + std::string(4, '\0') + "WAVEfmt " + std::string(4, '\0') +
                        std::string(16, '\0') + "data" + std::string(4, '\0');
    Put32(&bytes, 4, static_cast<uint32_t>(36 + data));
    Put32(&bytes, 16, 16);
    Put16(&bytes, 20, 1);
    Put16(&bytes, 22, channels);
    Put32(&bytes, 24, rate);
    Put32(&bytes, 28, rate * channels * bits / 8);
    Put16(&bytes, 32, static_cast<uint16_t>(channels * bits / 8));
    Put16(&bytes, 34, bits);
    Put32(&bytes, 40, static_cast<uint32_t>(data));
    std::mt19937 random(7);
    for (size_t i = 0; i < data; ++i) {
        bytes.push_back(static_cast<char>(random() & 0xFF));
    }
    return bytes;
}

enum class Opens { kNo, kYes, kEither };

struct MediaCase {
    const char *name;
    std::function<std::string(const ScratchDir &)> make;  // returns the path to open
    Opens opens;
};

std::vector<MediaCase> MediaCases() {
    const std::string base = FixturePath("h264_aac_320x240_2s.mp4");
    auto truncated = [base](double fraction, const char *name) {
        return [base, fraction, name](const ScratchDir &dir) {
            const std::string whole = ReadFile(base);
            return dir.Write(name, whole.substr(0, static_cast<size_t>(whole.size() * fraction)));
        };
    };
    auto faststartTruncated = [](double fraction, const char *name) {
        return [fraction, name](const ScratchDir &dir) {
            const std::string full = dir.File("faststart.mp4");
            EXPECT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 -preset "
                                  "ultrafast -g 10 -movflags +faststart " + full));
            const std::string whole = ReadFile(full);
            return dir.Write(name, whole.substr(0, static_cast<size_t>(whole.size() * fraction)));
        };
    };
    return {
        {"zero-length file", [](const ScratchDir &d) { return d.Write("empty.mp4", ""); }, Opens::kNo},
        {"random bytes",
         [](const ScratchDir &d) {
             std::mt19937 random(1);
             std::string bytes(64 * 1024, '\0');
             for (char &c : bytes) c = static_cast<char>(random() & 0xFF);
             return d.Write("random.mp4", bytes);
         },
         Opens::kNo},
        {"truncated at 1 percent (index at the end)", truncated(0.01, "t1.mp4"), Opens::kNo},
        {"truncated at 50 percent (index at the end)", truncated(0.5, "t50.mp4"), Opens::kNo},
        {"truncated at 99 percent (index at the end)", truncated(0.99, "t99.mp4"), Opens::kEither},
        {"truncated at 3 percent (index first)", faststartTruncated(0.03, "f3.mp4"), Opens::kEither},
        {"truncated at 60 percent (index first)", faststartTruncated(0.6, "f60.mp4"), Opens::kYes},
        {"65535x65535 picture header",
         [](const ScratchDir &d) {
             return d.Write("huge.y4m", "YUV4MPEG2 W65535 H65535 F25:1 Ip A1:1 C420jpeg\nFRAME\n" +
                                            std::string(4096, '\x80'));
         },
         Opens::kEither},
        {"sample rate 0", [](const ScratchDir &d) { return d.Write("rate0.wav", WavFile(2, 0, 16, 8192)); },
         Opens::kNo},
        {"64 channels", [](const ScratchDir &d) { return d.Write("ch64.wav", WavFile(64, 44100, 16, 64 * 2 * 4410)); },
         Opens::kEither},
        {"resolution change mid-stream",
         [](const ScratchDir &d) {
             const std::string a = d.File("a.ts");
             const std::string b = d.File("b.ts");
             EXPECT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v libx264 -preset "
                                   "ultrafast " + a));
             EXPECT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=160x96:rate=25:duration=1 -c:v libx264 -preset "
                                   "ultrafast -output_ts_offset 1 " + b));
             return d.Write("change.ts", ReadFile(a) + ReadFile(b));
         },
         Opens::kYes},
        {"timestamps jumping backwards",
         [](const ScratchDir &d) {
             const std::string a = d.File("once.ts");
             EXPECT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -f lavfi -i "
                                   "sine=frequency=440:duration=1 -c:v libx264 -preset ultrafast -c:a aac " + a));
             const std::string once = ReadFile(a);
             return d.Write("backwards.ts", once + once);
         },
         Opens::kYes},
        {"timestamps wrapping",
         [](const ScratchDir &d) {
             const std::string path = d.File("wrap.ts");
             // 2^33 ticks of 90 kHz are 95443.7 s: the clock wraps half a
             // second in.
             EXPECT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=160x120:rate=25:duration=1.5 -f lavfi -i "
                                   "sine=frequency=440:duration=1.5 -c:v libx264 -preset ultrafast -c:a aac "
                                   "-output_ts_offset 95443.2 " + path));
             return path;
         },
         Opens::kYes},
        {"a directory named like a video",
         [](const ScratchDir &d) {
             const std::string path = d.File("folder.mp4");
             mkdir(path.c_str(), 0700);
             return path;
         },
         Opens::kNo},
        {"a path that is not UTF-8", [](const ScratchDir &d) { return d.Write("bad\xff\xfe.mp4", ""); }, Opens::kNo},
        {"a path of 2000 bytes", [](const ScratchDir &d) { return d.path() + "/" + std::string(2000, 'a') + ".mp4"; },
         Opens::kNo},
        {"a device", [](const ScratchDir &) { return std::string("/dev/zero"); }, Opens::kNo},
    };
}

int32_t IgnorePicture(const PictureRecord *, void *) { return 0; }
int32_t IgnoreAudio(const uint8_t *, int32_t, void *) { return 0; }

class BadInput : public ::testing::TestWithParam<size_t> {};

TEST_P(BadInput, EveryEntryPointAnswersAndNothingHangs) {
    const MediaCase c = MediaCases()[GetParam()];
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = c.make(dir);

    // File information without a player.
    int64_t duration = -1;
    AudioTrackInfo audio{};
    VideoTrackInfo video{};
    const ErrorCode info = Quorvel_GetFileInfo(path.c_str(), &duration, &audio, &video);
    if (c.opens == Opens::kNo) {
        EXPECT_NE(info, 0u);
    } else if (c.opens == Opens::kYes) {
        EXPECT_EQ(info, 0u);
    }
    if (info != 0) {
        const uint32_t kind = ErrorKind(info);
        EXPECT_TRUE(kind == kKindInvalid || kind == kKindBadSource || kind == kKindNotAFile ||
                    kind == kKindNoDecoder || kind == kKindDecoderOpen || kind == kKindNoMemory)
            << "kind " << kind;
        EXPECT_EQ(duration, -1) << "a failed call writes nothing";
    }

    // The engine: open, and when that works play to the end or for a while.
    MediaCtx *media = EngineCreate();
    ASSERT_NE(media, nullptr);
    media->frame_mode = kFrameModeYuv;
    media->frame_callback = IgnorePicture;
    media->audio_sink = IgnoreAudio;
    const ErrorCode open = EngineOpen(path.c_str(), media);
    EXPECT_EQ(open == 0, info == 0) << "the engine and the file information agree";
    if (open == 0) {
        EXPECT_EQ(EnginePlay(media), 0u);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (media->status.load() == kStatusPlaying && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        media->abort_request = kAbortHostStop;
        EXPECT_EQ(EngineStop(media), 0u);
    }
    EXPECT_EQ(EngineDestroy(media), 0u);

    // The media snapshot interface.
    SnapshotCtx *snapshot = kaToMediaSnapshotOpen(path.c_str());
    if (c.opens == Opens::kNo) {
        EXPECT_EQ(snapshot, nullptr);
    }
    if (snapshot != nullptr) {
        std::vector<uint8_t> pixels(64 * 48 * 4);
        for (uint64_t t : {uint64_t{0}, uint64_t{1000000}, uint64_t{50000000}}) {
            for (int32_t accurate : {0, 1}) {
                const int32_t result = kaToMediaSnapshotBGRA(snapshot, accurate, t, 64, 48, pixels.data());
                EXPECT_TRUE(result == 1 || result < 0) << result;
            }
        }
        EXPECT_EQ(kaToMediaSnapshotClose(snapshot), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Media, BadInput, ::testing::Range<size_t>(0, MediaCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             std::string name = MediaCases()[info.param].name;
                             for (char &ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// Subtitle files of every small size and one huge one through the conversion.
TEST(BadSubtitleInput, SmallAndHugeFiles) {
    ScratchDir dir;
    // The copy's name is fixed: keep it apart from other tests running at once.
    setenv("TMPDIR", dir.path().c_str(), 1);
    const std::string temp = SubtitleTempPath(".srt");
    for (size_t size = 0; size <= 5; ++size) {
        for (const std::string &fill : {std::string("\xff"), std::string("a"), std::string("\xef")}) {
            std::string bytes;
            while (bytes.size() < size) bytes += fill;
            const std::string path = dir.Write("small.srt", bytes);
            std::remove(temp.c_str());  // the caller deletes an earlier copy first
            char16_t source[kSubtitlePathUnits] = {};
            char16_t result[kSubtitlePathUnits] = {};
            ASSERT_GT(MultiByteToWide(kCodePageUtf8, path.c_str(), -1, source, kSubtitlePathUnits), 0);
            ASSERT_GT(MultiByteToWide(kCodePageUtf8, temp.c_str(), -1, result, kSubtitlePathUnits), 0);
            const int32_t converted = ConvertSubtitleToUtf8(source, result);
            EXPECT_TRUE(converted == 0 || converted == 1);
        }
    }
    // 6 MiB of legacy text with a few high bytes.
    std::string huge;
    huge.reserve(6 << 20);
    while (huge.size() < (6u << 20)) huge += "1\n00:00:01,000 --> 00:00:02,000\nCaf\xe9 au lait\n\n";
    const std::string path = dir.Write("huge.srt", huge);
    std::remove(temp.c_str());
    char16_t source[kSubtitlePathUnits] = {};
    char16_t result[kSubtitlePathUnits] = {};
    ASSERT_GT(MultiByteToWide(kCodePageUtf8, path.c_str(), -1, source, kSubtitlePathUnits), 0);
    ASSERT_GT(MultiByteToWide(kCodePageUtf8, temp.c_str(), -1, result, kSubtitlePathUnits), 0);
    EXPECT_EQ(ConvertSubtitleToUtf8(source, result), 1);
    struct stat info {};
    ASSERT_EQ(stat(temp.c_str(), &info), 0);
    EXPECT_GT(info.st_size, static_cast<off_t>(huge.size()));
    std::remove(temp.c_str());
    unsetenv("TMPDIR");
}

}  // namespace
