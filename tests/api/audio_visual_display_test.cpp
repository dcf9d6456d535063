// What the window shows for a source without video: the cover picture fitted,
// turned and mirrored like a video picture, or spectrum bars of the sound
// being heard; nothing for mode 0, and the video for a source that has one.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/error_code.h"
#include "core/player_ctx.h"
#include "core/spectrum_history.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/image_files.h"
#include "support/wait_for.h"
#include "support/x11_window.h"

namespace {

constexpr double kWaitSeconds = 10.0;

// Red, Blue, blacK, or '?' for a window pixel.
char ColourName(uint32_t rgb) {
    const int r = (rgb >> 16) & 0xFF;
    const int g = (rgb >> 8) & 0xFF;
    const int b = rgb & 0xFF;
    if (r < 40 && g < 40 && b < 40) return 'K';
    if (r > 150 && g < 100 && b < 100) return 'R';
    if (r < 100 && g < 100 && b > 150) return 'B';
    if (r > 150 && g > 150 && b < 100) return 'Y';
    if (r < 100 && g > 90 && b < 100) return 'G';
    return '?';
}

struct Probe {
    int x, y;
    char colour;
};

std::string Seen(TestWindow &window, const std::vector<Probe> &probes) {
    std::string seen;
    for (const Probe &p : probes) {
        seen += ColourName(window.PixelAt(p.x, p.y));
    }
    return seen;
}

std::string Wanted(const std::vector<Probe> &probes) {
    std::string wanted;
    for (const Probe &p : probes) {
        wanted += p.colour;
    }
    return wanted;
}

std::string WaitForColours(TestWindow &window, const std::vector<Probe> &probes) {
    std::string seen;
    WaitFor(
        [&] {
            seen = Seen(window, probes);
            return seen == Wanted(probes);
        },
        kWaitSeconds);
    return seen;
}

// Parallel tests open windows at the same place: the window keeps its
// content while another covers it, so that its pixels can still be read.
void KeepContentWhenCovered(TestWindow &window) {
    XSetWindowAttributes attributes{};
    attributes.backing_store = Always;
    XChangeWindowAttributes(window.display(), static_cast<Window>(window.handle()), CWBackingStore, &attributes);
    XSync(window.display(), False);
}

// The media, made once for the suite.
struct Media {
    ScratchDir dir;
    std::string cover_mp3;      // a tone with a cover: left half red, right half blue
    std::string low_tone;       // beeps of a tone at bin 4 of the spectrum, no cover
    std::string high_tone;      // the same at bin 70
    std::string video_with_cover;  // the quadrant video with the cover attached
};

// A tone exactly at a bin of the 512-point spectrum, on for a quarter second
// of every half second, so that the bars rise and fall.
std::string Beeps(double hertz) {
    return "-f lavfi -i \"aevalsrc=0.3*sin(2*PI*" + std::to_string(hertz) +
           "*t)*lt(mod(t\\,0.5)\\,0.25):s=44100:d=30\" -ac 2 ";
}

constexpr double kBinHertz = 44100.0 / 512.0;
constexpr double kLowHertz = 4 * kBinHertz;
constexpr double kHighHertz = 70 * kBinHertz;

Media *g_media = nullptr;

// Closes the player however the test leaves.
struct PlayerCloser {
    void operator()(PlayerCtx *player) const { Quorvel_Close(player); }
};
using Player = std::unique_ptr<PlayerCtx, PlayerCloser>;

class AudioVisualTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_media = new Media;
        const std::string png = g_media->dir.File("cover.png");
        ASSERT_TRUE(RunFfmpeg("-f lavfi -i color=red:s=160x180 -f lavfi -i color=blue:s=160x180 "
                              "-filter_complex hstack -frames:v 1 '" + png + "'"));
        g_media->cover_mp3 = g_media->dir.File("cover.mp3");
        ASSERT_TRUE(RunFfmpeg(Beeps(kLowHertz) + "-i '" + png +
                              "' -map 0 -map 1 -c:a libmp3lame -b:a 128k -c:v png -disposition:v attached_pic "
                              "-id3v2_version 3 '" + g_media->cover_mp3 + "'"));
        g_media->low_tone = g_media->dir.File("low.mp3");
        ASSERT_TRUE(RunFfmpeg(Beeps(kLowHertz) + "-c:a libmp3lame -b:a 128k '" + g_media->low_tone + "'"));
        g_media->high_tone = g_media->dir.File("high.flac");
        ASSERT_TRUE(RunFfmpeg(Beeps(kHighHertz) + "-c:a flac '" + g_media->high_tone + "'"));
        g_media->video_with_cover = g_media->dir.File("video_with_cover.mp4");
        ASSERT_TRUE(RunFfmpeg("-i '" + FixturePath("quadrants_320x180_2s.mp4") + "' -i '" + png +
                              "' -map 0:v -map 0:a -map 1 -c copy -c:v:1 png -disposition:v:1 attached_pic '" +
                              g_media->video_with_cover + "'"));
    }
    static void TearDownTestSuite() {
        delete g_media;
        g_media = nullptr;
    }
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        ASSERT_NE(g_media, nullptr);
    }

    // A player on the window, with the mode set before the open (-1: no
    // call) and the file playing.
    static Player Play(TestWindow &window, const std::string &file, int32_t mode) {
        Player player(Quorvel_Create(window.handle()));
        if (!player || (mode >= 0 && Quorvel_SetAudioVisual(player.get(), mode) != 0) ||
            Quorvel_OpenFile(player.get(), file.c_str()) != 0 || Quorvel_Play(player.get()) != 0) {
            return nullptr;
        }
        return player;
    }
};

TEST_F(AudioVisualTest, ModeOutsideTheThreeAndNullHandleAreBadArguments) {
    EXPECT_EQ(ErrorKind(Quorvel_SetAudioVisual(nullptr, 1)), 2u);
    TestWindow window(64, 64);
    ASSERT_TRUE(window.ok()) << "needs an X server";
    Player holder(Quorvel_Create(window.handle()));
    PlayerCtx *player = holder.get();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->audio_visual.load(), 0);
    for (int32_t mode : {-1, 3, 1000}) {
        EXPECT_EQ(ErrorKind(Quorvel_SetAudioVisual(player, mode)), 2u) << mode;
    }
    for (int32_t mode : {2, 1, 0}) {
        EXPECT_EQ(Quorvel_SetAudioVisual(player, mode), 0u) << mode;
        EXPECT_EQ(player->audio_visual.load(), mode);
    }
}

struct CoverCase {
    const char *name;
    int32_t angle, hflip;
    int resize_w, resize_h;            // 0: the window keeps 320 x 240
    bool set_after_play;               // the mode set while playing, not before the open
    // Two probes a little off the window's centre, across the picture's
    // halves (left then right, or top then bottom), and one in a black bar.
    std::vector<Probe> probes;
    const char *snapshot;              // colours of the snapshot's probes, left/right or top/bottom
    bool snapshot_turned;
};

TEST_F(AudioVisualTest, CoverIsFittedTurnedMirroredAndTakenBySnapshots) {
    const CoverCase cases[] = {
        {"upright, letterboxed", 0, 0, 0, 0, false, {{120, 120, 'R'}, {200, 120, 'B'}, {160, 10, 'K'}}, "RB", false},
        {"set while playing", 0, 0, 0, 0, true, {{120, 120, 'R'}, {200, 120, 'B'}, {160, 10, 'K'}}, "RB", false},
        {"window made wider", 0, 0, 480, 240, false, {{200, 120, 'R'}, {280, 120, 'B'}, {10, 120, 'K'}}, "RB",
         false},
        {"mirrored", 0, 1, 0, 0, false, {{120, 120, 'B'}, {200, 120, 'R'}, {160, 10, 'K'}}, "BR", false},
        {"turned a quarter", 90, 0, 0, 0, false, {{160, 80, 'R'}, {160, 160, 'B'}, {20, 120, 'K'}}, "RB", true},
    };
    for (const CoverCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow window(320, 240);
        ASSERT_TRUE(window.ok()) << "needs an X server";
        KeepContentWhenCovered(window);
        Player holder = Play(window, g_media->cover_mp3, c.set_after_play ? -1 : 1);
        PlayerCtx *player = holder.get();
        ASSERT_NE(player, nullptr);
        EXPECT_EQ(player->video_summary.has_video, 0u);
        if (c.set_after_play) {
            ASSERT_EQ(Quorvel_SetAudioVisual(player, 1), 0u);
        }
        EXPECT_EQ(Quorvel_SetAngle(player, c.angle), 0u);
        EXPECT_EQ(Quorvel_SetHFlip(player, c.hflip), 0u);
        if (c.resize_w > 0) {
            // Shown first at the old size, then following the new one.
            EXPECT_EQ(WaitForColours(window, {{120, 120, c.hflip ? 'B' : 'R'}}), c.hflip ? "B" : "R");
            window.Resize(c.resize_w, c.resize_h);
        }
        EXPECT_EQ(WaitForColours(window, c.probes), Wanted(c.probes));
        // Drawn, the cover is not presented again while the sound plays on.
        // The present that showed it is counted only once it returned, and a
        // resize may still bring its expose: the count is taken once it has
        // stood for a second.
        uint64_t presents = player->presents.load();
        auto stood_since = std::chrono::steady_clock::now();
        WaitFor(
            [&] {
                const uint64_t now = player->presents.load();
                if (now != presents) {
                    presents = now;
                    stood_since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - stood_since > std::chrono::seconds(1);
            },
            kWaitSeconds);
        const int64_t shown_at = Quorvel_GetPlayTime(player);
        ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player) > shown_at + 1000000; }, kWaitSeconds));
        EXPECT_EQ(player->presents.load(), presents);

        const std::string image = g_media->dir.File(std::string("snapshot_") + std::to_string(&c - cases) + ".png");
        ASSERT_EQ(Quorvel_Snapshot(player, image.c_str()), 0u);
        const DecodedImage shot = ReadImageFile(image);
        ASSERT_TRUE(shot.ok);
        if (c.snapshot_turned) {
            EXPECT_EQ(shot.width, 180);
            EXPECT_EQ(shot.height, 320);
            EXPECT_EQ(std::string({shot.ColourAt(90, 80), shot.ColourAt(90, 240)}), c.snapshot);
        } else {
            EXPECT_EQ(shot.width, 320);
            EXPECT_EQ(shot.height, 180);
            EXPECT_EQ(std::string({shot.ColourAt(80, 90), shot.ColourAt(240, 90)}), c.snapshot);
        }
    }
}

// Lit height of each column of the window, counted up from the bottom row
// to the topmost pixel that is not black.
std::vector<int> ColumnHeights(TestWindow &window, int *width) {
    int height = 0;
    const std::vector<uint32_t> pixels = window.Capture(width, &height);
    std::vector<int> heights(static_cast<size_t>(*width), 0);
    for (int x = 0; x < *width; ++x) {
        for (int y = 0; y < height; ++y) {
            if (ColourName(pixels[static_cast<size_t>(y) * *width + x]) != 'K') {
                heights[static_cast<size_t>(x)] = height - y;
                break;
            }
        }
    }
    return heights;
}

// The band under the centre of the tallest bar; -1 while nothing is lit.
int TallestBand(TestWindow &window) {
    int width = 0;
    const std::vector<int> heights = ColumnHeights(window, &width);
    int best = 0;
    for (int x = 1; x < width; ++x) {
        if (heights[static_cast<size_t>(x)] > heights[static_cast<size_t>(best)]) {
            best = x;
        }
    }
    if (width == 0 || heights[static_cast<size_t>(best)] == 0) {
        return -1;
    }
    return best * kSpectrumBands / width;
}

struct ToneCase {
    const char *name;
    bool high;          // the high tone's file, else the low one's
    double speed;
    double heard_hertz; // the tone as it is heard
};

TEST_F(AudioVisualTest, TallestBarIsAtTheHeardTonesFrequency) {
    const ToneCase cases[] = {
        {"low tone", false, 1.0, kLowHertz},
        {"high tone", true, 1.0, kHighHertz},
        // The pitch moves with the speed: the bars show the sound heard.
        {"low tone at double speed", false, 2.0, 2 * kLowHertz},
    };
    for (const ToneCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int wanted = SpectrumBandOfFrequency(c.heard_hertz);
        ASSERT_GE(wanted, 0);
        TestWindow window(320, 240);
        ASSERT_TRUE(window.ok()) << "needs an X server";
        KeepContentWhenCovered(window);
        Player holder(Quorvel_Create(window.handle()));
        PlayerCtx *player = holder.get();
        ASSERT_NE(player, nullptr);
        ASSERT_EQ(Quorvel_SetAudioVisual(player, 2), 0u);
        ASSERT_EQ(Quorvel_OpenFile(player, (c.high ? g_media->high_tone : g_media->low_tone).c_str()), 0u);
        ASSERT_EQ(Quorvel_SetSpeed(player, c.speed), 0u);
        ASSERT_EQ(Quorvel_Play(player), 0u);
        // Several views with the tallest bar at the tone, none elsewhere
        // (a view between beeps has no bar, or only falling ones).
        int at_tone = 0;
        int seen = -1;
        WaitFor(
            [&] {
                seen = TallestBand(window);
                if (seen >= 0 && std::abs(seen - wanted) <= 1) {
                    ++at_tone;
                }
                return at_tone >= 5;
            },
            kWaitSeconds);
        EXPECT_GE(at_tone, 5) << "tallest band " << seen << ", wanted " << wanted;
    }
    // The two tones are told apart.
    EXPECT_GT(SpectrumBandOfFrequency(kHighHertz), SpectrumBandOfFrequency(2 * kLowHertz) + 5);
}

TEST_F(AudioVisualTest, BarsMoveWhilePlayingStandStillWhilePausedAndGoBlackWhenStopped) {
    TestWindow window(320, 240);
    ASSERT_TRUE(window.ok()) << "needs an X server";
    KeepContentWhenCovered(window);
    Player holder = Play(window, g_media->low_tone, 2);
    PlayerCtx *player = holder.get();
    ASSERT_NE(player, nullptr);
    int width = 0;
    auto lit = [&](const std::vector<int> &heights) {
        for (int h : heights) {
            if (h > 0) return true;
        }
        return false;
    };
    std::vector<int> first;
    ASSERT_TRUE(WaitFor(
        [&] {
            first = ColumnHeights(window, &width);
            return lit(first);
        },
        kWaitSeconds));
    EXPECT_TRUE(WaitFor([&] { return ColumnHeights(window, &width) != first; }, kWaitSeconds)) << "bars still";
    // Presented again and again while playing.
    const uint64_t presents = player->presents.load();
    const int64_t playing_at = Quorvel_GetPlayTime(player);
    ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player) > playing_at + 1000000; }, kWaitSeconds));
    EXPECT_GE(player->presents.load(), presents + 10);

    ASSERT_EQ(Quorvel_Pause(player), 0u);
    // Settled once two views in a row agree; then it stays as it is.
    std::vector<int> last = ColumnHeights(window, &width);
    ASSERT_TRUE(WaitFor(
        [&] {
            std::vector<int> now = ColumnHeights(window, &width);
            const bool same = now == last;
            last = now;
            return same;
        },
        kWaitSeconds));
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(ColumnHeights(window, &width), last) << "view " << i << " while paused";
    }
    EXPECT_TRUE(lit(last));

    ASSERT_EQ(Quorvel_Play(player), 0u);
    EXPECT_TRUE(WaitFor([&] { return ColumnHeights(window, &width) != last; }, kWaitSeconds)) << "not resumed";

    ASSERT_EQ(Quorvel_Stop(player), 0u);
    EXPECT_TRUE(WaitFor([&] { return !lit(ColumnHeights(window, &width)); }, kWaitSeconds)) << "not black";
}

// Each change of the mode while playing shows at once; a snapshot takes only
// a cover that is shown.
TEST_F(AudioVisualTest, ModeChangesWhilePlayingShowAtOnce) {
    TestWindow window(320, 240);
    ASSERT_TRUE(window.ok()) << "needs an X server";
    KeepContentWhenCovered(window);
    Player holder = Play(window, g_media->cover_mp3, 1);
    PlayerCtx *player = holder.get();
    ASSERT_NE(player, nullptr);
    int width = 0;
    auto bars = [&] {
        const std::vector<int> heights = ColumnHeights(window, &width);
        return std::any_of(heights.begin(), heights.end(), [](int h) { return h > 0; }) &&
               ColourName(window.PixelAt(120, 120)) != 'R';
    };
    const std::vector<Probe> cover = {{120, 120, 'R'}, {200, 120, 'B'}};
    const std::vector<Probe> black = {{120, 120, 'K'}, {200, 120, 'K'}, {160, 236, 'K'}, {20, 236, 'K'}};
    struct Step {
        int32_t mode;
        bool shows_cover;
        bool shows_bars;
    };
    const Step steps[] = {{1, true, false}, {2, false, true}, {0, false, false}, {1, true, false}, {0, false, false}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.mode);
        ASSERT_EQ(Quorvel_SetAudioVisual(player, step.mode), 0u);
        if (step.shows_cover) {
            EXPECT_EQ(WaitForColours(window, cover), Wanted(cover));
        } else if (step.shows_bars) {
            EXPECT_TRUE(WaitFor(bars, kWaitSeconds));
        } else {
            EXPECT_EQ(WaitForColours(window, black), Wanted(black));
        }
        const std::string image = g_media->dir.File("changes_" + std::to_string(&step - steps) + ".png");
        ASSERT_EQ(Quorvel_Snapshot(player, image.c_str()), 0u);
        EXPECT_EQ(ReadImageFile(image).ok, step.shows_cover);
    }
}

TEST_F(AudioVisualTest, ModeZeroLeavesTheWindowAsWithoutTheCall) {
    std::vector<uint32_t> views[2];
    for (int32_t mode : {-1, 0}) {
        TestWindow window(160, 120);
        ASSERT_TRUE(window.ok()) << "needs an X server";
        KeepContentWhenCovered(window);
        Player holder = Play(window, g_media->cover_mp3, mode);
        PlayerCtx *player = holder.get();
        ASSERT_NE(player, nullptr);
        ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player) > 300000; }, kWaitSeconds));
        EXPECT_EQ(player->window_output.load(), 0u);
        EXPECT_EQ(player->render_thread, nullptr);
        EXPECT_EQ(player->sdl_window, nullptr);
        int width = 0;
        int height = 0;
        views[mode + 1] = window.Capture(&width, &height);
        EXPECT_EQ(width * height, 160 * 120);
    }
    EXPECT_EQ(views[0], views[1]);
}

TEST_F(AudioVisualTest, VideoIsShownWhateverTheMode) {
    for (int32_t mode : {1, 2}) {
        SCOPED_TRACE(mode);
        TestWindow window(640, 360);
        ASSERT_TRUE(window.ok()) << "needs an X server";
        KeepContentWhenCovered(window);
        Player holder = Play(window, g_media->video_with_cover, mode);
        PlayerCtx *player = holder.get();
        ASSERT_NE(player, nullptr);
        const std::vector<Probe> probes = {{160, 90, 'R'}, {480, 90, 'B'}, {160, 270, 'G'}, {480, 270, 'Y'}};
        EXPECT_EQ(WaitForColours(window, probes), Wanted(probes));
        EXPECT_EQ(player->spectrum_history.LevelsAt(1e9, 2e9, std::vector<float>(kSpectrumBands).data()), false);
    }
}

}  // namespace
