// A picture larger than the window it plays into is shown whole, fitted to
// the window, in its own colours; turned too. (A renderer that draws on the
// processor gets it scaled to the shown size before the upload.)
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quorvel.h"
#include "support/fixtures.h"
#include "support/wait_for.h"
#include "support/x11_window.h"

namespace {

// Away from the other tests' windows, which open at the screen's corner.
constexpr int kLeft = 1100;
constexpr int kTop = 880;

char ColourName(uint32_t rgb) {
    const int r = (rgb >> 16) & 0xFF;
    const int g = (rgb >> 8) & 0xFF;
    const int b = rgb & 0xFF;
    if (r < 40 && g < 40 && b < 40) return 'K';
    if (r > 150 && g < 100 && b < 100) return 'R';
    if (r < 100 && g > 90 && g < 170 && b < 100) return 'G';
    if (r < 100 && g < 100 && b > 150) return 'B';
    if (r > 150 && g > 150 && b < 100) return 'Y';
    return '?';
}

struct Probe {
    int x, y;
};

std::string Seen(TestWindow &window, const std::vector<Probe> &probes) {
    std::string seen;
    for (const Probe &p : probes) {
        seen += ColourName(window.PixelAt(p.x, p.y));
    }
    return seen;
}

struct Case {
    const char *name;
    int32_t angle;
    int window_w, window_h;
    std::vector<Probe> probes;
    const char *colours;
};

TEST(ShownSize, PictureLargerThanTheWindowIsShownWholeAndFitted) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    // The 320x180 quadrants: red, blue above green, yellow.
    const Case cases[] = {
        // Quadrant centres and the four corners: a cut picture would show
        // only its red corner.
        {"fitted", 0, 160, 90,
         {{40, 22}, {120, 22}, {40, 67}, {120, 67}, {3, 3}, {156, 3}, {3, 86}, {156, 86}}, "RBGYRBGY"},
        // Letterboxed: black bars above and below.
        {"letterbox", 0, 160, 120, {{40, 37}, {120, 37}, {40, 82}, {120, 82}, {80, 5}, {80, 115}}, "RBGYKK"},
        // Turned a quarter: 90x160 in the middle of a 200x160 window.
        {"turned", 90, 200, 160, {{77, 40}, {122, 40}, {77, 120}, {122, 120}, {20, 80}, {180, 80}}, "GRYBKK"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow window(c.window_w, c.window_h);
        ASSERT_TRUE(window.ok()) << "needs an X server";
        XMoveWindow(window.display(), static_cast<Window>(window.handle()), kLeft, kTop);
        XSync(window.display(), False);
        PlayerCtx *player = Quorvel_Create(window.handle());
        ASSERT_NE(player, nullptr);
        Quorvel_SetAngle(player, c.angle);
        ASSERT_EQ(Quorvel_OpenFile(player, FixturePath("quadrants_320x180_2s.mp4").c_str()), 0u);
        ASSERT_EQ(Quorvel_Play(player), 0u);
        std::string seen;
        EXPECT_TRUE(WaitFor([&] { return (seen = Seen(window, c.probes)) == c.colours; }, 5.0)) << seen;
        EXPECT_EQ(Quorvel_Close(player), 0u);
    }
}

}  // namespace
