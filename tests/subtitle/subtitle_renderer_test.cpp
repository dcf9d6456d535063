// The subtitle renderer on an engine without a window: text drawn into BGRA
// pictures at the picture's time, hostile subtitle files, and where an
// overlay lands in a picture the viewer still turns and mirrors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"
#include "subtitle/overlay_image.h"
#include "subtitle/picture_blend.h"
#include "subtitle/subtitle_file.h"
#include "subtitle/subtitle_renderer.h"
#include "subtitle/subtitle_settings.h"
#include "support/fixtures.h"
#include "support/watchdog.h"

namespace {

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 360;

struct Counts {
    int white = 0;
    int white_in_lower_fifth = 0;
};

class Renderer : public ::testing::Test {
protected:
    void SetUp() override {
        media_ = EngineCreate();
        ASSERT_NE(media_, nullptr);
        media_->subtitle_render = 1;
        media_->status = kStatusPlaying;
    }
    void TearDown() override {
        if (media_ != nullptr) {
            media_->status = kStatusIdle;
            EngineDestroy(media_);
        }
    }

    // A dark grey BGRA picture at `seconds` with the subtitle drawn in.
    std::vector<uint8_t> Draw(double seconds) {
        std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4, 0x20);
        PictureRecord picture = BgraPictureOver(pixels.data(), kWidth, kHeight);
        media_->stream->video_clock = seconds;
        SubtitleOnPicture(media_, picture);
        return pixels;
    }

    static Counts Count(const std::vector<uint8_t> &pixels) {
        Counts counts;
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kWidth; ++x) {
                const uint8_t *p = &pixels[(static_cast<size_t>(y) * kWidth + x) * 4];
                if (p[0] >= 200 && p[1] >= 200 && p[2] >= 200) {
                    ++counts.white;
                    counts.white_in_lower_fifth += y >= kHeight * 4 / 5 ? 1 : 0;
                }
            }
        }
        return counts;
    }

    ScratchDir scratch_;
    MediaCtx *media_ = nullptr;
};

}  // namespace

TEST_F(Renderer, TextIsDrawnInItsTimeOnlyAndOnlyWhileDrawingIsOn) {
    const std::string srt = "1\n00:00:01,000 --> 00:00:03,000\nHELLO\n";
    ASSERT_EQ(SetSubtitleMemory(media_, srt.data(), static_cast<int32_t>(srt.size()), kSubtitleSrt), 0u);
    const std::vector<uint8_t> untouched(static_cast<size_t>(kWidth) * kHeight * 4, 0x20);
    const Counts during = Count(Draw(2.0));
    EXPECT_GT(during.white, 20);
    EXPECT_EQ(during.white_in_lower_fifth, during.white);
    EXPECT_EQ(Draw(0.5), untouched);
    EXPECT_EQ(Draw(3.5), untouched);
    media_->subtitle_render = 0;
    EXPECT_EQ(Draw(2.0), untouched);
    media_->subtitle_render = 1;
    // A stopped engine draws nothing.
    media_->status = kStatusStopped;
    EXPECT_EQ(Draw(2.0), untouched);
}

TEST_F(Renderer, HostileSubtitleFilesAreDrawnWithinBounds) {
    std::string manyLines;
    for (int i = 0; i < 10000; ++i) {
        const int ms = i * 360;
        char timing[64];
        std::snprintf(timing, sizeof timing, "%02d:%02d:%02d,%03d --> %02d:%02d:%02d,%03d", ms / 3600000,
                      ms / 60000 % 60, ms / 1000 % 60, ms % 1000, (ms + 300) / 3600000, (ms + 300) / 60000 % 60,
                      (ms + 300) / 1000 % 60, (ms + 300) % 1000);
        manyLines += std::to_string(i + 1) + "\n" + timing + "\nLINE " + std::to_string(i) + "\n\n";
    }
    std::string overlapping;
    for (int i = 0; i < 300; ++i) {
        overlapping += std::to_string(i + 1) + "\n00:00:01,000 --> 00:00:09,000\nOVERLAP " + std::to_string(i) + "\n\n";
    }
    const std::string longLine = "1\n00:00:01,000 --> 00:00:03,000\n" + std::string(1 << 20, 'W') + "\n";
    const std::string brokenTiming =
        "1\n00:00:0x,000 --> 00:00:03,000\nBAD START\n\n2\n00:00:03,000 --> 00:00:01,000\nBACKWARDS\n\n"
        "3\n00:00:01,000 -->\nNO END\n\n4\n-1:00:00,000 --> 99:99:99,999\nNONSENSE\n\n"
        "5\n00:00:01,500 --> 00:00:02,500\nGOOD\n";
    struct Case {
        const char *name;
        std::string bytes;
        double at;    // a time whose line must show
    };
    const Case cases[] = {
        {"many.srt", manyLines, 1800.1},
        {"overlapping.srt", overlapping, 2.0},
        {"long.srt", longLine, 2.0},
        {"broken.srt", brokenTiming, 2.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Watchdog guard(120.0, c.name);
        ASSERT_EQ(SetSubtitleFile(scratch_.Write(c.name, c.bytes).c_str(), media_), 0u);
        EXPECT_GT(Count(Draw(c.at)).white, 0);
        for (double t : {0.0, 1.0, 5.0, 100.0, 7200.0}) {
            Draw(t);
        }
    }
}

TEST(OverlayBlend, LandsWhereTheTurnedAndMirroredPictureShowsIt) {
    // A 4 x 2 picture; the overlay is made at the shown size and has one
    // opaque white pixel at shown (0, 0), the shown picture's top left.
    struct Case {
        int32_t angle;
        int32_t hflip;
        int32_t vflip;
        int32_t x;   // where it must land in the picture
        int32_t y;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},   {0, 1, 0, 3, 0},   {0, 0, 1, 0, 1},   {0, 1, 1, 3, 1},
        {90, 0, 0, 0, 1},  {90, 1, 0, 0, 0},  {180, 0, 0, 3, 1}, {180, 1, 0, 0, 1},
        {270, 0, 0, 3, 0}, {270, 0, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.angle << " " << c.hflip << " " << c.vflip);
        SubtitleOverlay overlay;
        overlay.x = 0;
        overlay.y = 0;
        overlay.w = 1;
        overlay.h = 1;
        overlay.pixels = {255, 255, 255, 255};
        std::vector<uint8_t> picture(4 * 2 * 4, 0);
        BlendOverlayIntoBgra(overlay, picture.data(), 4, 2, 16, c.angle, c.hflip, c.vflip);
        for (int32_t y = 0; y < 2; ++y) {
            for (int32_t x = 0; x < 4; ++x) {
                EXPECT_EQ(picture[(y * 4 + x) * 4], x == c.x && y == c.y ? 255 : 0) << x << "," << y;
            }
        }
    }
}

TEST_F(Renderer, HostChangesWhilePicturesAreDrawn) {
    // The host's thread attaches, restyles and drops subtitles while the
    // converting thread draws: each picture sees one whole state.
    const std::string srt = "1\n00:00:01,000 --> 00:00:03,000\nHELLO\n";
    const std::string ass = "[Script Info]\nPlayResY: 288\n\n[Events]\nFormat: Layer, Start, End, Style, Text\n"
                            "Dialogue: 0,0:00:01.00,0:00:03.00,Default,WORLD\n";
    const std::string file = scratch_.Write("lines.srt", srt);
    std::atomic<bool> done{false};
    std::thread drawing([&] {
        while (!done.load()) {
            Draw(2.0);
        }
    });
    Watchdog guard(120.0, "changes while drawing");
    for (int i = 0; i < 60; ++i) {
        switch (i % 4) {
        case 0:
            SetSubtitleMemory(media_, srt.data(), static_cast<int32_t>(srt.size()), kSubtitleSrt);
            break;
        case 1:
            SetSubtitleFile(file.c_str(), media_);
            break;
        case 2: {
            SubtitleStyleInfo style{};
            style.nFontSize = 20 + i;
            style.nFontColor = 0x0000FFFF;
            SetSubtitleParam(media_, &style);
            break;
        }
        default:
            SetSubtitleMemory(media_, ass.data(), static_cast<int32_t>(ass.size()), kSubtitleAss);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    SetSubtitleStreamIndex(media_, -1);
    done = true;
    drawing.join();
    const std::vector<uint8_t> untouched(static_cast<size_t>(kWidth) * kHeight * 4, 0x20);
    EXPECT_EQ(Draw(2.0), untouched);
}
