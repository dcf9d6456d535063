#include <gtest/gtest.h>

#include "platform/window.h"
#include "support/x11_window.h"

namespace {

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

}  // namespace
