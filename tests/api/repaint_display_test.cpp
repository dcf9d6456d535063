// A player that is not playing draws only when something changed: a window
// that another X window covered and uncovered shows its picture again.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "quorvel.h"
#include "support/fixtures.h"
#include "support/wait_for.h"
#include "support/x11_window.h"

namespace {

// Away from the other tests' windows, which open at the screen's corner.
constexpr int kLeft = 1500;
constexpr int kTop = 820;
constexpr int kWidth = 320;
constexpr int kHeight = 180;

// The colour of a pixel as a letter: Red, Blue, Green (the fixture's
// half-bright green), Yellow, White, '?' for anything else.
char ColourName(uint32_t rgb) {
    const int r = (rgb >> 16) & 0xFF;
    const int g = (rgb >> 8) & 0xFF;
    const int b = rgb & 0xFF;
    if (r > 230 && g > 230 && b > 230) return 'W';
    if (r > 150 && g < 100 && b < 100) return 'R';
    if (r < 100 && g > 90 && g < 170 && b < 100) return 'G';
    if (r < 100 && g < 100 && b > 150) return 'B';
    if (r > 150 && g > 150 && b < 100) return 'Y';
    return '?';
}

// The centres of the four quadrants of the picture filling the window.
std::string Seen(TestWindow &window) {
    std::string seen;
    for (const auto &p : {std::pair<int, int>{kWidth / 4, kHeight / 4}, {3 * kWidth / 4, kHeight / 4},
                          {kWidth / 4, 3 * kHeight / 4}, {3 * kWidth / 4, 3 * kHeight / 4}}) {
        seen += ColourName(window.PixelAt(p.first, p.second));
    }
    return seen;
}

bool Shows(TestWindow &window, const std::string &wanted) {
    return WaitFor([&] { return Seen(window) == wanted; }, 5.0);
}

// True once the covering window is on the screen with its white.
bool CoverShown(Display *display, Window cover) {
    XImage *image = XGetImage(display, cover, kWidth / 2, kHeight / 2, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return false;
    }
    const uint32_t pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return ColourName(pixel) == 'W';
}

enum class Idle { kPaused, kStoppedAfterSeek };

class Repaint : public ::testing::TestWithParam<Idle> {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        ASSERT_TRUE(window_.ok()) << "needs an X server";
        XMoveWindow(window_.display(), static_cast<Window>(window_.handle()), kLeft, kTop);
        XSync(window_.display(), False);
        player_ = Quorvel_Create(window_.handle());
        ASSERT_NE(player_, nullptr);
    }
    void TearDown() override {
        if (player_ != nullptr) {
            EXPECT_EQ(Quorvel_Close(player_), 0u);
        }
    }

    TestWindow window_{kWidth, kHeight};
    PlayerCtx *player_ = nullptr;
};

TEST_P(Repaint, UncoveredWindowShowsItsPictureAgain) {
    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath("quadrants_320x180_30s.mp4").c_str()), 0u);
    if (GetParam() == Idle::kPaused) {
        ASSERT_EQ(Quorvel_Play(player_), 0u);
        ASSERT_TRUE(Shows(window_, "RBGY"));
        ASSERT_EQ(Quorvel_Pause(player_), 0u);
    } else {
        // The display threads start with the first play; the stop leaves them.
        ASSERT_EQ(Quorvel_Play(player_), 0u);
        ASSERT_TRUE(Shows(window_, "RBGY"));
        ASSERT_EQ(Quorvel_Stop(player_), 0u);
        ASSERT_EQ(Quorvel_Seek(player_, 1000000), 0u);
    }
    ASSERT_TRUE(Shows(window_, "RBGY"));
    // Settled: the player is idle now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Display *display = window_.display();
        const int screen = DefaultScreen(display);
        Window cover = XCreateSimpleWindow(display, RootWindow(display, screen), kLeft, kTop, kWidth, kHeight, 0,
                                           WhitePixel(display, screen), WhitePixel(display, screen));
        XMapRaised(display, cover);
        XSync(display, False);
        ASSERT_TRUE(WaitFor([&] { return CoverShown(display, cover); }, 5.0));
        XDestroyWindow(display, cover);
        XSync(display, False);
        EXPECT_TRUE(Shows(window_, "RBGY")) << Seen(window_);
    }
}

INSTANTIATE_TEST_SUITE_P(IdlePlayer, Repaint, ::testing::Values(Idle::kPaused, Idle::kStoppedAfterSeek),
                         [](const ::testing::TestParamInfo<Idle> &info) {
                             return info.param == Idle::kPaused ? "Paused" : "StoppedAfterSeek";
                         });

}  // namespace
