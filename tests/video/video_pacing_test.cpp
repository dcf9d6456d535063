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

// A live source's hold for a video lead is decided again as the clocks move
// (after a resume its audio clock still shows the pause until new sound
// plays); its delay stays the one the rules give. Other holds are slept out.
TEST(DecidePacingDelay, LiveLeadFollowsTheClocks) {
    struct LiveCase {
        const char *name;
        bool live;
        bool paused;
        double video, audio;
        double delay;
        bool follow;
    };
    const LiveCase cases[] = {
        {"live lead after a resume", true, false, 4.0, 1.5, 2.0, true},
        {"live lead within threshold", true, false, 2.0, 1.0, 1.0, true},
        {"live within a frame", true, false, 1.02, 1.0, 0.04, false},
        {"live while paused", true, true, 4.0, 1.5, 2.0, false},
        {"recorded network lead", false, false, 4.0, 1.5, 2.0, false},
    };
    for (const LiveCase &c : cases) {
        PacingInputs in;
        in.media_kind = kMediaAudioVideo;
        in.network_source = true;
        in.live_source = c.live;
        in.paused = c.paused;
        in.published_video_clock = c.video;
        in.video_clock = c.video;
        in.audio_clock = c.audio;
        in.first_video_clock = 0.5;
        in.first_audio_timestamp = 0.5;
        in.frame_duration = 0.04;
        const PacingDecision d = DecidePacingDelay(in);
        EXPECT_TRUE(d.release) << c.name;
        EXPECT_TRUE(d.sleep) << c.name;
        EXPECT_NEAR(d.delay, c.delay, 1e-9) << c.name;
        EXPECT_EQ(d.follow_clocks, c.follow) << c.name;
    }
}

// Against the heard clock: the next picture waiting for the slot is shown
// (the slot released) when the heard clock has reached its time, within a
// quarter frame; it is dropped once it is more than a frame late.
TEST(DecidePacingDelay, HeardClockShowsWaitsOrDrops) {
    enum Turn { kShow, kWait, kDrop };
    struct HeardCase {
        const char *name;
        double next, heard;
        double handover;
        double speed;
        int drops;
        Turn turn;
        double delay;   // sleep before the release (show) or before the next look (wait)
    };
    const double fd = 0.04;
    const HeardCase cases[] = {
        {"due now", 2.0, 2.0, 0.0, 1.0, 0, kShow, 0.0},
        {"a little early: released at its time", 2.0, 1.995, 0.0, 1.0, 0, kShow, 0.005},
        {"within a quarter frame early", 2.0, 1.991, 0.0, 1.0, 0, kShow, 0.009},
        {"more than a quarter frame early", 2.0, 1.985, 0.0, 1.0, 0, kWait, 0.01},
        {"early by much: looks again soon", 2.0, 1.7, 0.0, 1.0, 0, kWait, 0.01},
        {"late within a frame: shown", 2.0, 2.03, 0.0, 1.0, 0, kShow, 0.0},
        {"late by just under a frame: shown", 2.0, 2.039, 0.0, 1.0, 0, kShow, 0.0},
        {"late by more than a frame: dropped", 2.0, 2.05, 0.0, 1.0, 0, kDrop, 0.0},
        {"late by a jump: dropped", 2.0, 2.7, 0.0, 1.0, 0, kDrop, 0.0},
        {"after five drops one is shown", 2.0, 2.05, 0.0, 1.0, 5, kShow, 0.0},
        {"hand-over time is taken off", 2.0, 1.99, 0.01, 1.0, 0, kShow, 0.0},
        {"double speed: half a frame on the playback scale", 2.0, 2.025, 0.0, 2.0, 0, kDrop, 0.0},
        {"double speed: within the shorter frame", 2.0, 2.015, 0.0, 2.0, 0, kShow, 0.0},
        {"half speed: a longer frame", 2.0, 2.07, 0.0, 0.5, 0, kShow, 0.0},
    };
    for (const HeardCase &c : cases) {
        PacingInputs in;
        in.media_kind = kMediaAudioVideo;
        in.frame_duration = fd;
        in.published_video_clock = c.next - fd;
        in.video_clock = c.next;
        in.audio_clock = c.heard + 0.05;
        in.first_video_clock = 0.04;
        in.first_audio_timestamp = 0.02;
        in.heard_valid = true;
        in.heard_clock = c.heard;
        in.next_waiting = true;
        in.next_clock = c.next;
        in.handover = c.handover;
        in.speed = c.speed;
        in.consecutive_drops = c.drops;
        const PacingDecision d = DecidePacingDelay(in);
        switch (c.turn) {
        case kShow:
            EXPECT_TRUE(d.release && !d.drop && !d.look_again) << c.name;
            EXPECT_NEAR(d.sleep ? d.delay : 0.0, c.delay, 1e-9) << c.name;
            break;
        case kWait:
            EXPECT_TRUE(!d.release && !d.drop && d.look_again && d.sleep) << c.name;
            EXPECT_NEAR(d.delay, c.delay, 1e-9) << c.name;
            break;
        case kDrop:
            EXPECT_TRUE(!d.release && d.drop) << c.name;
            break;
        }
        EXPECT_TRUE(!d.sleep || d.precise) << c.name;
    }
}

// The states around the heard-clock rule.
TEST(DecidePacingDelay, HeardClockStates) {
    PacingInputs base;
    base.media_kind = kMediaAudioVideo;
    base.frame_duration = 0.04;
    base.published_video_clock = 1.0;
    base.video_clock = 1.04;
    base.audio_clock = 1.05;
    base.heard_valid = true;
    base.heard_clock = 1.0;
    base.next_waiting = true;
    base.next_clock = 1.04;

    {
        // No next picture yet: the one on screen stays.
        PacingInputs in = base;
        in.next_waiting = false;
        const PacingDecision d = DecidePacingDelay(in);
        EXPECT_FALSE(d.release);
        EXPECT_FALSE(d.drop);
    }
    {
        // Paused: a re-shown picture goes through at once.
        PacingInputs in = base;
        in.paused = true;
        const PacingDecision d = DecidePacingDelay(in);
        EXPECT_TRUE(d.release);
        EXPECT_FALSE(d.sleep);
    }
    {
        // A seek: the frame-duration hold as before, whatever was heard.
        PacingInputs in = base;
        in.seek_active = true;
        in.heard_clock = 9.0;
        const PacingDecision d = DecidePacingDelay(in);
        EXPECT_TRUE(d.release);
        EXPECT_FALSE(d.drop);
        EXPECT_NEAR(d.delay, 0.04, 1e-9);
    }
    {
        // Far apart right after a reset (no jump): released without a hold.
        PacingInputs in = base;
        in.first_video_clock = 5.0;
        in.heard_clock = 3.0;
        const PacingDecision d = DecidePacingDelay(in);
        EXPECT_TRUE(d.release);
        EXPECT_FALSE(d.drop);
        EXPECT_FALSE(d.sleep);
    }
    {
        // The audio has not started: the picture waits for it as before.
        PacingInputs in = base;
        in.audio_clock = 0.0;
        const PacingDecision d = DecidePacingDelay(in);
        EXPECT_FALSE(d.release);
        EXPECT_NEAR(d.delay, 0.01, 1e-9);
    }
    {
        // The sound has ended: one frame duration per picture on the
        // playback scale, however far the audio clock is behind.
        PacingInputs in = base;
        in.heard_valid = false;
        in.audio_ended = true;
        in.audio_clock = 1.0;
        in.published_video_clock = 2.5;
        in.video_clock = 2.5;
        in.first_video_clock = 0.04;
        in.first_audio_timestamp = 0.02;
        for (double speed : {1.0, 2.0}) {
            in.speed = speed;
            const PacingDecision d = DecidePacingDelay(in);
            EXPECT_TRUE(d.release);
            EXPECT_TRUE(d.sleep);
            EXPECT_NEAR(d.delay, 0.04 / speed, 1e-9);
        }
    }
    {
        // Video only keeps the frame-duration pacing, heard clock or not.
        PacingInputs in = base;
        in.media_kind = kMediaVideoOnly;
        const PacingDecision d = DecidePacingDelay(in);
        EXPECT_TRUE(d.release);
        EXPECT_NEAR(d.delay, 0.04, 1e-9);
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
