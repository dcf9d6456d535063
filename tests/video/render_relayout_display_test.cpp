// Playing into a window lays the picture out once: whatever the picture's
// shape, its turn and the display aspect, the pictures that follow are drawn
// with the renderer of that layout, none makes a new one.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/player_ctx.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/gl_drivers.h"
#include "support/wait_for.h"
#include "support/x11_window.h"

namespace {

// Away from the other tests' windows, which open at the screen's corner.
constexpr int kLeft = 700;
constexpr int kTop = 880;

const bool kGlDriversHeld = HoldGlDrivers();

struct Case {
    const char *name;
    int width, height;   // of the source's pictures
    int32_t angle;       // the host's turn
    double aspect;       // set by the host; 0: the source's own
};

TEST(RenderRelayout, PicturesOfAnyShapeDrawWithTheirLayoutsRenderer) {
    ASSERT_TRUE(kGlDriversHeld);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    const Case cases[] = {
        {"portrait at a square aspect", 144, 180, 0, 1.0},
        {"landscape turned to portrait at a square aspect", 180, 144, 90, 1.0},
        {"portrait at its own aspect", 144, 180, 0, 0.0},
        {"landscape turned to portrait at its own aspect", 180, 144, 90, 0.0},
        {"landscape at a square aspect", 180, 144, 0, 1.0},
    };
    ScratchDir scratch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string media =
            scratch.File("pictures_" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".mp4");
        if (!std::filesystem::exists(media)) {
            ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=s=" + std::to_string(c.width) + "x" +
                                  std::to_string(c.height) +
                                  ":r=25:d=8 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 0 -g 25 '" + media +
                                  "'"));
        }
        TestWindow window(320, 240);
        ASSERT_TRUE(window.ok()) << "needs an X server";
        XMoveWindow(window.display(), static_cast<Window>(window.handle()), kLeft, kTop);
        XSync(window.display(), False);
        PlayerCtx *player = Quorvel_Create(window.handle());
        ASSERT_NE(player, nullptr);
        Quorvel_SetAngle(player, c.angle);
        ASSERT_EQ(Quorvel_OpenFile(player, media.c_str()), 0u);
        if (c.aspect > 0.0) {
            ASSERT_EQ(Quorvel_SetAspect(player, c.aspect), 0u);
        }
        ASSERT_EQ(Quorvel_Play(player), 0u);

        // The first pictures settle the layout; the ones after it are drawn
        // with its renderer.
        EXPECT_TRUE(WaitFor([&] { return player->uploaded_pictures.load() >= 10; }, 30.0));
        const uint32_t made = player->renderers_made.load();
        const uint64_t drawn = player->uploaded_pictures.load();
        EXPECT_TRUE(WaitFor([&] { return player->uploaded_pictures.load() >= drawn + 25; }, 30.0))
            << "drawn " << player->uploaded_pictures.load() - drawn;
        EXPECT_EQ(player->renderers_made.load(), made)
            << "renderers made while " << player->uploaded_pictures.load() - drawn << " pictures were drawn";
        EXPECT_EQ(Quorvel_Close(player), 0u);
    }
}

}  // namespace
