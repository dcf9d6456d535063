// The layout rule of the render thread: where a picture goes in the window.
#include <gtest/gtest.h>

#include "video/render_layout.h"

namespace {

struct LayoutCase {
    double aspect;
    int32_t angle;
    int32_t window_w, window_h;
    RenderLayout expected;
};

TEST(RenderLayout, FitsByHeightThenByWidthInMultiplesOfFour) {
    const double wide = 16.0 / 9.0;
    const LayoutCase cases[] = {
        {wide, 0, 1280, 720, {0, 0, 1280, 720}},
        {wide, 0, 1000, 1000, {0, 220, 1000, 560}},
        {wide, 0, 800, 600, {0, 76, 800, 448}},
        {wide, 90, 1280, 720, {438, 0, 404, 720}},
        {wide, 270, 1280, 720, {438, 0, 404, 720}},
        {wide, 180, 1280, 720, {0, 0, 1280, 720}},
        {wide, -90, 1000, 1000, {0, 220, 1000, 560}},  // negative angles lay out like 180
        {4.0 / 3.0, 0, 960, 540, {120, 0, 720, 540}},
    };
    for (const LayoutCase &c : cases) {
        const RenderLayout got = ComputeRenderLayout(c.aspect, c.angle, c.window_w, c.window_h);
        EXPECT_EQ(got.x, c.expected.x) << c.angle << " " << c.window_w << "x" << c.window_h;
        EXPECT_EQ(got.y, c.expected.y) << c.angle << " " << c.window_w << "x" << c.window_h;
        EXPECT_EQ(got.w, c.expected.w) << c.angle << " " << c.window_w << "x" << c.window_h;
        EXPECT_EQ(got.h, c.expected.h) << c.angle << " " << c.window_w << "x" << c.window_h;
    }
}

TEST(RenderLayout, OnlyAngleZeroUsesTheLogicalSize) {
    EXPECT_TRUE(LayoutUsesLogicalSize(0));
    for (int32_t angle : {90, 180, 270, -90}) {
        EXPECT_FALSE(LayoutUsesLogicalSize(angle)) << angle;
    }
}

TEST(RenderLayout, QuarterTurnsCopyToTheSwappedRectangleAboutTheCentre) {
    const RenderLayout viewport{438, 0, 404, 720};
    SDL_Rect dst{};
    ASSERT_TRUE(RotatedCopyDestination(90, viewport, &dst));
    EXPECT_EQ(dst.x, -158);
    EXPECT_EQ(dst.y, 158);
    EXPECT_EQ(dst.w, 720);
    EXPECT_EQ(dst.h, 404);
    ASSERT_TRUE(RotatedCopyDestination(270, viewport, &dst));
    EXPECT_EQ(dst.w, 720);
    for (int32_t angle : {0, 180, -90}) {
        EXPECT_FALSE(RotatedCopyDestination(angle, viewport, &dst)) << angle;
    }
}

TEST(RenderLayout, FlipModeCombinesBothMirrors) {
    EXPECT_EQ(RenderFlipMode(0, 0), 0);
    EXPECT_EQ(RenderFlipMode(1, 0), 1);
    EXPECT_EQ(RenderFlipMode(0, 1), 2);
    EXPECT_EQ(RenderFlipMode(1, 1), 3);
}

}  // namespace
