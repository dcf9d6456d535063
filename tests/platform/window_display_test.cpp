#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <thread>

#include "platform/window.h"
#include "support/x11_window.h"

namespace {

std::atomic<Display *> g_hostDisplay{nullptr};
std::atomic<int> g_hostErrors{0};

int CountHostError(Display *display, XErrorEvent *) {
    if (display == g_hostDisplay.load()) {
        ++g_hostErrors;
    }
    return 0;
}

TEST(WindowCheck, KnowsRealWindowsAndRefusesOthers) {
    TestWindow window(200, 100);
    ASSERT_TRUE(window.ok());
    EXPECT_TRUE(PlatformIsWindow(window.handle()));
    EXPECT_FALSE(PlatformIsWindow(0));
    EXPECT_FALSE(PlatformIsWindow(0x7ffffff0));
}

TEST(WindowCheck, OuterRectangleInRootCoordinates) {
    TestWindow window(200, 100);
    ASSERT_TRUE(window.ok());
    WindowRect rect;
    ASSERT_TRUE(PlatformGetWindowRect(window.handle(), &rect));
    EXPECT_EQ(rect.right - rect.left, 200);
    EXPECT_EQ(rect.bottom - rect.top, 100);
    window.Resize(300, 150);
    ASSERT_TRUE(PlatformGetWindowRect(window.handle(), &rect));
    EXPECT_EQ(rect.right - rect.left, 300);
    EXPECT_EQ(rect.bottom - rect.top, 150);
    EXPECT_FALSE(PlatformGetWindowRect(0x7ffffff0, &rect));
}

// The host's own error handler keeps receiving every error of its own
// connection while the layer queries windows on another thread (as the
// render thread does all the time).
TEST(WindowCheck, HostsErrorHandlerSeesAllItsErrorsWhileWindowsAreQueried) {
    TestWindow window(200, 100);
    ASSERT_TRUE(window.ok());
    Display *host = XOpenDisplay(nullptr);
    ASSERT_NE(host, nullptr);
    g_hostDisplay = host;
    g_hostErrors = 0;
    const XErrorHandler previous = XSetErrorHandler(CountHostError);
    // A window the host destroyed: asking about it is an error on the host's
    // connection.
    const Window gone = XCreateSimpleWindow(host, DefaultRootWindow(host), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(host, gone);
    XSync(host, False);

    std::atomic<bool> done{false};
    std::thread queries([&] {
        WindowRect rect;
        while (!done.load()) {
            PlatformGetWindowRect(window.handle(), &rect);
        }
    });
    constexpr int kRequests = 2000;
    for (int i = 0; i < kRequests; ++i) {
        XWindowAttributes attributes;
        XGetWindowAttributes(host, gone, &attributes);
    }
    XSync(host, False);
    done = true;
    queries.join();
    EXPECT_EQ(g_hostErrors.load(), kRequests);
    // The layer's own errors stay its own: a bad id is still refused.
    EXPECT_FALSE(PlatformIsWindow(0x7ffffff0));
    EXPECT_EQ(g_hostErrors.load(), kRequests);
    XSetErrorHandler(previous);
    XCloseDisplay(host);
    g_hostDisplay = nullptr;
}

}  // namespace
