// The pacing decision of the video pacing thread.
#include <gtest/gtest.h>

#include "video/video_pacing.h"

namespace {

struct Case {
    const char *name;
    int kind;
    bool network;
    bool seek;
    double published, video, audio;  // clocks
    double first_video, first_audio;
    bool release;
    bool sleep;
    double delay;
};

TEST(DecidePacingDelay, Table) {
    const double fd = 0.04;
    const Case cases[] = {
        {"video only holds one frame", 3, false, false, 5.0, 5.0, 0.0, 0.0, 0.0, true, true, 0.04},
        {"audio not started", 1, false, false, 0.5, 0.5, 0.0, 0.0, 0.0, false, true, 0.01},
        {"within a frame", 1, false, false, 1.02, 1.02, 1.0, 0.0, 0.0, true, true, 0.04},
        {"video late", 1, false, false, 0.9, 0.9, 1.0, 0.0, 0.0, true, true, 0.01},
        {"video ahead", 1, false, false, 1.3, 1.3, 1.0, 0.0, 0.0, true, true, 0.26},
        {"jump ahead", 1, false, false, 1.8, 1.8, 1.0, 0.5, 0.5, true, true, 0.76},
        {"jump capped", 1, false, false, 6.0, 6.0, 1.0, 0.5, 0.5, true, true, 2.0},
        {"far ahead after reset", 1, false, false, 1.8, 1.8, 1.0, 1.8, 0.5, true, false, 0.0},
        {"far behind", 1, false, false, 1.0, 1.0, 3.0, 0.5, 0.5, true, true, 0.01},
        {"far behind, no jump", 1, false, false, 1.0, 1.0, 3.0, 1.0, 0.5, true, false, 0.0},
        {"network lead within threshold", 1, true, false, 2.0, 2.0, 1.0, 2.0, 0.5, true, true, 1.0},
        {"network lead beyond threshold", 1, true, false, 4.0, 4.0, 1.0, 4.0, 0.5, true, true, 3.0},
        {"network jump capped", 1, true, false, 4.0, 4.0, 1.0, 0.5, 0.5, true, true, 2.0},
        {"seek in progress", 1, false, true, 9.0, 9.0, 1.0, 0.5, 0.5, true, true, 0.04},
        {"seek ignores audio start", 1, false, true, 0.5, 0.5, 0.0, 0.0, 0.0, true, true, 0.04},
        {"newer decode clock rules", 1, false, false, 5.0, 1.02, 1.0, 0.0, 0.0, true, true, 0.04},
        {"audio only", 2, false, false, 1.0, 1.0, 1.0, 0.0, 0.0, true, false, 0.0},
    };
    for (const Case &c : cases) {
        PacingInputs in;
        in.media_kind = c.kind;
        in.network_source = c.network;
        in.seek_active = c.seek;
        in.published_video_clock = c.published;
        in.video_clock = c.video;
        in.audio_clock = c.audio;
        in.first_video_clock = c.first_video;
        in.first_audio_timestamp = c.first_audio;
        in.frame_duration = fd;
        const PacingDecision d = DecidePacingDelay(in);
        EXPECT_EQ(d.release, c.release) << c.name;
        EXPECT_EQ(d.sleep, c.sleep) << c.name;
        if (c.sleep) {
            EXPECT_NEAR(d.delay, c.delay, 1e-9) << c.name;
        }
    }
}

TEST(DelayMilliseconds, TruncatesMicroseconds) {
    EXPECT_EQ(DelayMilliseconds(1.0 / 25.0), 40);
    EXPECT_EQ(DelayMilliseconds(0.01), 10);
    EXPECT_EQ(DelayMilliseconds(0.0009999), 0);
    EXPECT_EQ(DelayMilliseconds(2.0), 2000);
    EXPECT_EQ(DelayMilliseconds(-0.5), -500);
    EXPECT_EQ(DelayMilliseconds(1e9), 2147483);  // saturates at the 32-bit count
}

}  // namespace
