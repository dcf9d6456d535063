// The facts of a video stream an open reads.
#include <gtest/gtest.h>

#include "source/stream_facts.h"
#include "video/video_open.h"

namespace {

TEST(VideoFacts, FrameRateLimitsAndPrebufferThreshold) {
    EXPECT_DOUBLE_EQ(ChooseFrameRate({240, 1}, {240, 1}), 120.0);
    EXPECT_DOUBLE_EQ(ChooseFrameRate({0, 0}, {0, 0}), 25.0);
    EXPECT_DOUBLE_EQ(ChooseFrameRate({0, 1}, {30, 1}), 30.0);
    EXPECT_DOUBLE_EQ(ChooseFrameRate({30000, 1001}, {30, 1}), 30000.0 / 1001.0);
    EXPECT_DOUBLE_EQ(ChooseFrameRate({-25, 1}, {0, 1}), 25.0);

    EXPECT_EQ(PrebufferThreshold(0.5, 15.0), 7);
    EXPECT_EQ(PrebufferThreshold(0.5, 25.0), 12);
    EXPECT_EQ(PrebufferThreshold(0.5, 60.0), 15);
    EXPECT_EQ(PrebufferThreshold(0.0, 25.0), 0);

    EXPECT_DOUBLE_EQ(SampleAspectDisplayAspect(320, 240, {4, 3}), 16.0 / 9.0);
    EXPECT_DOUBLE_EQ(SampleAspectDisplayAspect(320, 240, {1, 1}), 4.0 / 3.0);
    EXPECT_DOUBLE_EQ(SampleAspectDisplayAspect(320, 240, {0, 1}), 0.0);
    EXPECT_DOUBLE_EQ(SampleAspectDisplayAspect(320, 0, {1, 1}), 0.0);
}

}  // namespace
