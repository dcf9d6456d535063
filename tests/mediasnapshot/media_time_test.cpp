// Picture times count from the start of the media, whatever time the source's
// clock starts at (MPEG-TS, HLS), on any key-frame spacing; a cover picture is
// the picture at every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mediasnapshot/snapshot_test_util.h"
#include "support/hls_playlist_server.h"
#include "support/http_server.h"
#include "support/watchdog.h"

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr int kStripCount = 6;
constexpr double kFrame = 0.04;  // 25 pictures per second

struct LateSource {
    const char *name;
    const char *fixture;     // what the CLI decodes
    bool overHttp;           // the handle opens it from the test HTTP server
    int keyframeInterval;    // pictures from one key frame to the next
};

const LateSource kLateSources[] = {
    {"mpegts", "ms_late_start.ts", false, 12},
    {"hls", "ms_hls/index.m3u8", true, 50},
};

class LateSourceTest : public ::testing::TestWithParam<LateSource> {
protected:
    void SetUp() override {
        const LateSource &source = GetParam();
        std::string path = FixturePath(source.fixture);
        if (source.overHttp) {
            server_ = std::make_unique<HttpServer>(FixturePath("ms_hls"));
            ASSERT_TRUE(server_->Start());
            path = server_->Url("index.m3u8");
        }
        ctx_ = kaToMediaSnapshotOpen(path.c_str());
        ASSERT_NE(ctx_, nullptr);
        // The fixtures start their clock above 1 s.
        ASSERT_GT(ctx_->format->start_time, 1000000);
    }
    void TearDown() override {
        kaToMediaSnapshotClose(ctx_);
        if (server_) {
            server_->Stop();
        }
    }

    // Media time of the first picture, seconds.
    double FirstPictureTime() const {
        const AVStream *stream = ctx_->format->streams[ctx_->video_stream_index];
        return static_cast<double>(stream->start_time) * av_q2d(stream->time_base) -
               static_cast<double>(ctx_->format->start_time) / 1000000.0;
    }

    // The strip times of `quorvel thumbs --count 6`, seconds.
    std::vector<double> StripTimes() const {
        std::vector<double> times;
        const int64_t duration = kaToMediaSnapshotGetDuration(ctx_);
        for (int i = 0; i < kStripCount; ++i) {
            times.push_back(static_cast<double>(duration * (2 * i + 1) / (2 * kStripCount)) / 1000000.0);
        }
        return times;
    }

    std::vector<uint8_t> Ours(int accurate, double seconds) {
        std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4, 0);
        const int32_t rc = kaToMediaSnapshotBGRA(ctx_, accurate, static_cast<uint64_t>(seconds * 1000000.0), kWidth,
                                                 kHeight, pixels.data());
        EXPECT_EQ(rc, 1) << "accurate " << accurate << " at " << seconds;
        return pixels;
    }

    std::vector<uint8_t> Cli(double seconds) {
        return CliPictureAt(FixturePath(GetParam().fixture), seconds, kWidth, kHeight, dir_, true);
    }

    // The best match among the CLI's pictures at `seconds` and one picture
    // either side, in dB.
    double PsnrWithinOneFrame(const std::vector<uint8_t> &ours, double seconds) {
        double best = 0.0;
        for (double t : {seconds - kFrame, seconds, seconds + kFrame}) {
            best = std::max(best, BgraPsnr(ours, Cli(std::max(t, 0.0))));
        }
        return best;
    }

    SnapshotCtx *ctx_ = nullptr;
    std::unique_ptr<HttpServer> server_;
    ScratchDir dir_;
};

TEST_P(LateSourceTest, ExactStripShowsThePicturesOfTheTimesAsked) {
    Watchdog watchdog(240.0, "an exact strip");
    for (double t : StripTimes()) {
        const std::vector<uint8_t> ours = Ours(1, t);
        EXPECT_GT(PsnrWithinOneFrame(ours, t), 35.0) << "time " << t;
        // The pictures differ from one moment to the next: a picture a quarter
        // second away is not taken for it.
        EXPECT_LT(BgraPsnr(ours, Cli(t + 0.25)), 30.0) << "time " << t;
    }
}

TEST_P(LateSourceTest, FastStripShowsTheKeyFrameAtOrAfterEachTime) {
    Watchdog watchdog(240.0, "a fast strip");
    const double first = FirstPictureTime();
    const double interval = GetParam().keyframeInterval * kFrame;
    const double lastKey = first + interval * static_cast<int>((kaToMediaSnapshotGetDuration(ctx_) / 1e6 - first -
                                                                 kFrame / 2) / interval);
    for (double t : StripTimes()) {
        const std::vector<uint8_t> ours = Ours(0, t);
        // The key frame at or after the time, else the last one; the one
        // after that when the time lies within a picture of it (seeks may go
        // by decoding timestamps, which run a picture ahead).
        std::vector<double> keys;
        double key = first;
        while (key < t - kFrame / 2 && key < lastKey) {
            key += interval;
        }
        keys.push_back(key);
        if (key - t < 1.5 * kFrame && key + interval <= lastKey) {
            keys.push_back(key + interval);
        }
        double best = 0.0;
        for (double k : keys) {
            best = std::max(best, PsnrWithinOneFrame(ours, k));
        }
        EXPECT_GT(best, 35.0) << "time " << t << ", key frame " << keys.front();
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, LateSourceTest, ::testing::ValuesIn(kLateSources),
                         [](const ::testing::TestParamInfo<LateSource> &info) { return info.param.name; });

// A fast strip over an HLS playlist (segments of 1.3 to 2.6 s, key frames
// about a second apart): the pictures of rising times have rising frame
// numbers, each a key frame near its time.
TEST(HlsFastStrip, PicturesOfRisingTimesHaveRisingTimes) {
    Watchdog watchdog(240.0, "a fast strip over HLS");
    ScratchDir dir;
    HlsPlaylistServer hls;
    ASSERT_TRUE(hls.Start(FixturePath("numbered_8s_hls.m3u8"), FixturePath("numbered_8s_hls.ts"), dir));
    SnapshotCtx *ctx = kaToMediaSnapshotOpen(hls.Url().c_str());
    ASSERT_NE(ctx, nullptr);
    int previous = -1;
    for (double t = 0.25; t < 7.9; t += 0.25) {
        std::vector<uint8_t> pixels(128 * 32 * 4, 0);
        ASSERT_EQ(kaToMediaSnapshotBGRA(ctx, 0, static_cast<uint64_t>(t * 1000000.0), 128, 32, pixels.data()), 1) << t;
        const int number = NumberedFrame(pixels);
        EXPECT_GE(number, previous) << "time " << t;
        EXPECT_NEAR(number, t * 25.0, 50.0) << "time " << t;
        previous = number;
    }
    EXPECT_EQ(kaToMediaSnapshotClose(ctx), 1);
}

TEST(CoverArt, EveryTimeGivesTheCoverInBothModes) {
    SnapshotCtx *ctx = kaToMediaSnapshotOpen(FixturePath("ms_cover_art.mp3").c_str());
    ASSERT_NE(ctx, nullptr);
    ASSERT_GE(ctx->video_stream_index, 0);
    const int64_t duration = kaToMediaSnapshotGetDuration(ctx);
    ASSERT_GT(duration, 5000000);
    for (int accurate : {0, 1}) {
        for (int i = 0; i < kStripCount; ++i) {
            const int64_t t = duration * (2 * i + 1) / (2 * kStripCount);
            std::vector<uint8_t> p(32 * 32 * 4, 0);
            ASSERT_EQ(kaToMediaSnapshotBGRA(ctx, accurate, static_cast<uint64_t>(t), 32, 32, p.data()), 1)
                << "accurate " << accurate << " at " << t;
            auto at = [&p](int x, int y) { return p.data() + (static_cast<size_t>(y) * 32 + x) * 4; };
            EXPECT_TRUE(IsColour(at(8, 8), 255, 0, 0)) << "accurate " << accurate << " at " << t;
            EXPECT_TRUE(IsColour(at(24, 8), 0, 128, 0)) << "accurate " << accurate << " at " << t;
            EXPECT_TRUE(IsColour(at(8, 24), 0, 128, 0)) << "accurate " << accurate << " at " << t;
        }
    }
    ScratchDir dir;
    EXPECT_EQ(kaToMediaSnapshot(ctx, 1, static_cast<uint64_t>(duration / 2), 32, 32, dir.File("c.png").c_str()), 1);
    EXPECT_EQ(kaToMediaSnapshotClose(ctx), 1);
}

}  // namespace
