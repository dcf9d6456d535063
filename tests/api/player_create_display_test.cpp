#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/error_code.h"
#include "core/player_ctx.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/trace_capture.h"
#include "support/wait_for.h"
#include "support/x11_window.h"

namespace {

std::string Format(const char *format, int count, const void *player, const void *media) {
    char text[1024];
    std::snprintf(text, sizeof text, format, count, player, media);
    return text;
}

class PlayerCreate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(window.ok()) << "needs an X server";
        ASSERT_EQ(g_nObjCount.load(), 0);
    }
    TestWindow window{320, 240};
    TraceCapture traces;
};

TEST_F(PlayerCreate, MakesAHandleForARealWindow) {
    PlayerCtx *player = Quorvel_Create(window.handle());
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(g_nObjCount.load(), 1);
    ASSERT_NE(player->hMedia, nullptr);
    EXPECT_EQ(player->host_window, window.handle());
    EXPECT_EQ(player->renderer_index, -1);
    EXPECT_EQ(player->audio_channel.load(), 0u);
    EXPECT_TRUE(traces.Contains(Format("Quorvel_Create OUT g_nObjCount:%d pPlayerCtx:%p hMedia:%p\n", 0,
                                       player, player->hMedia)));
    EXPECT_FALSE(traces.Contains("Quorvel_Create OUT! More than one object!"));
    EXPECT_EQ(Quorvel_Close(player), 0u);
    EXPECT_EQ(g_nObjCount.load(), 0);
}

// A host that ends on SIGINT and SIGTERM still does while it has players.
TEST_F(PlayerCreate, LeavesTheHostsSignalDispositionsAlone) {
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction before {};
        ASSERT_EQ(sigaction(signal, nullptr, &before), 0);
        ASSERT_EQ(before.sa_handler, SIG_DFL) << signal;
    }
    PlayerCtx *player = Quorvel_Create(window.handle());
    ASSERT_NE(player, nullptr);
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction now {};
        ASSERT_EQ(sigaction(signal, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << signal;
    }
    EXPECT_EQ(Quorvel_Close(player), 0u);
}

// A host's X error handler that, like Xlib's default one, ends the process
// for an error it cannot place: one of a connection not its own.
std::atomic<Display *> g_hostDisplay{nullptr};
std::atomic<int> g_hostOwnErrors{0};

int StrictHostErrorHandler(Display *display, XErrorEvent *event) {
    if (display == g_hostDisplay.load()) {
        ++g_hostOwnErrors;
    } else {
        std::fprintf(stderr, "the host's handler got X error %d of request %d of another connection\n",
                     event->error_code, event->request_code);
        _exit(3);
    }
    return 0;
}

[[noreturn]] void Quit(const char *why) {
    std::fprintf(stderr, "%s\n", why);
    std::exit(1);
}

// In a process of its own: the host sets its error handler, makes a window,
// opens a file into it and destroys the window before playing, so that the
// render thread starts watching a window that is gone. Exits 0 when the
// process lived through it and the host's handler still gets the errors of
// the host's own connection.
void PlayIntoAWindowGoneEarly() {
    Display *host = XOpenDisplay(nullptr);
    if (host == nullptr) {
        Quit("no X display");
    }
    g_hostDisplay = host;
    XSetErrorHandler(StrictHostErrorHandler);
    const Window window = XCreateSimpleWindow(host, DefaultRootWindow(host), 0, 0, 320, 240, 0, 0, 0);
    XMapWindow(host, window);
    XSync(host, False);
    TraceCapture traces;
    PlayerCtx *player = Quorvel_Create(static_cast<QuorvelWindow>(window));
    if (player == nullptr) {
        Quit("no player");
    }
    if (Quorvel_OpenFile(player, FixturePath("quadrants_320x180_2s.mp4").c_str()) != 0) {
        Quit("open failed");
    }
    XDestroyWindow(host, window);
    XSync(host, False);
    if (Quorvel_Play(player) != 0) {
        Quit("play failed");
    }
    const bool watched = WaitFor([&] { return traces.CountWithPrefix("video_refresh_thread in ") > 0; }, 60.0);
    Quorvel_Close(player);  // joins the render thread, which closes its watch
    if (!watched) {
        Quit("the render thread never ran");
    }
    XWindowAttributes attributes;
    XGetWindowAttributes(host, window, &attributes);
    XSync(host, False);
    XCloseDisplay(host);
    if (g_hostOwnErrors.load() != 1) {
        Quit("the host's handler missed its own connection's error");
    }
    std::exit(0);
}

TEST(PlayerWindow, GoneBeforePlayEndsNeitherTheProcessNorTheHostsErrorHandler) {
    ASSERT_TRUE(HaveXDisplay()) << "needs an X server";
    // A fresh process: the host's handler is set before the library's first
    // connection, as a host sets it at its start.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(PlayIntoAWindowGoneEarly(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(PlayerCreate, RefusesValuesThatAreNotWindows) {
    // Zero, an id beyond every client's range, and the id of a window that
    // was destroyed: each answers "not a window" without an X error ending
    // the process.
    // The destroyed window's connection stays open: the server hands a
    // closed connection's ids to the next client, whose window could then
    // bear the same id.
    TestWindow holder(16, 16);
    ASSERT_TRUE(holder.ok());
    Display *display = holder.display();
    const Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 16, 16, 0, 0, 0);
    XDestroyWindow(display, gone);
    XSync(display, False);
    const QuorvelWindow destroyed = static_cast<QuorvelWindow>(gone);
    for (QuorvelWindow bogus : {QuorvelWindow{0}, QuorvelWindow{0x7ffffff0}, destroyed}) {
        EXPECT_EQ(Quorvel_Create(bogus), nullptr) << bogus;
        EXPECT_EQ(g_nObjCount.load(), 0);
    }
}

TEST_F(PlayerCreate, SecondHandleWarnsAndStillWorks) {
    PlayerCtx *first = Quorvel_Create(window.handle());
    ASSERT_NE(first, nullptr);
    TestWindow other(160, 120);
    PlayerCtx *second = Quorvel_Create(other.handle());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(g_nObjCount.load(), 2);
    EXPECT_TRUE(traces.Contains("Quorvel_Create OUT! More than one object!"));
    EXPECT_TRUE(traces.Contains(Format("Quorvel_Create OUT g_nObjCount:%d pPlayerCtx:%p hMedia:%p\n", 1,
                                       second, second->hMedia)));
    EXPECT_EQ(Quorvel_Close(first), 0u);
    EXPECT_EQ(g_nObjCount.load(), 1);
    // The other handle's SDL subsystems stay up after the first closes.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_EVENTS),
              static_cast<Uint32>(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_EVENTS));
    EXPECT_EQ(Quorvel_Close(second), 0u);
    EXPECT_EQ(g_nObjCount.load(), 0);
}

TEST_F(PlayerCreate, CloseTracesAndRefusesNull) {
    PlayerCtx *player = Quorvel_Create(window.handle());
    ASSERT_NE(player, nullptr);
    traces.Clear();
    EXPECT_EQ(Quorvel_Close(player), 0u);
    char expected[128];
    std::snprintf(expected, sizeof expected, "Quorvel_Close IN pPlayerCtx:%d g_nObjCount:%d\n",
                  static_cast<int32_t>(reinterpret_cast<uintptr_t>(player)), 1);
    EXPECT_TRUE(traces.Contains(expected));

    traces.Clear();
    const ErrorCode code = Quorvel_Close(nullptr);
    EXPECT_EQ(ErrorKind(code), kKindInvalid);
    EXPECT_TRUE(traces.Contains("Quorvel_Close IN pPlayerCtx:0 g_nObjCount:0\n"));
    EXPECT_EQ(g_nObjCount.load(), 0);
}

}  // namespace
