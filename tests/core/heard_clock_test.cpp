// The heard clock: the audio clock less the audio produced but not yet played.
#include "core/heard_clock.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"

namespace {

constexpr int32_t kBuffer = 4096;          // one device buffer: 1024 frames
constexpr double kBufferSeconds = 1024.0 / 44100.0;

TEST(HeardClock, AudioClockLessTheQueuedAudio) {
    struct Case {
        const char *name;
        double produced;
        int32_t hold, device, leftover;
        double tempo_held, speed;
        double heard;
    };
    const Case cases[] = {
        {"nothing queued", 5.0, 0, 0, 0, 0.0, 1.0, 5.0},
        {"one buffer filled", 5.0, 0, kBuffer, 0, 0.0, 1.0, 5.0 - kBufferSeconds},
        {"device holds one more", 5.0, kBuffer, kBuffer, 0, 0.0, 1.0, 5.0 - 2 * kBufferSeconds},
        {"leftover after the buffer", 5.0, kBuffer, kBuffer, 3764, 0.0, 1.0,
         5.0 - 2 * kBufferSeconds - 941.0 / 44100.0},
        {"partly filled buffer", 2.0, kBuffer, 1000, 0, 0.0, 1.0, 2.0 - (1024.0 + 250.0) / 44100.0},
        // Device audio already plays at the playback speed: the same seconds
        // at any speed; what the tempo processor holds is media time.
        {"double speed, queued", 5.0, kBuffer, kBuffer, 0, 0.0, 2.0, 5.0 - 2 * kBufferSeconds},
        {"double speed, tempo holds 0.1 s", 5.0, kBuffer, kBuffer, 0, 0.1, 2.0, 5.0 - 2 * kBufferSeconds - 0.05},
        {"half speed, tempo holds 0.1 s", 5.0, 0, 0, 0, 0.1, 0.5, 4.8},
        {"odd bytes count whole frames", 1.0, 0, 7, 0, 0.0, 1.0, 1.0 - 1.0 / 44100.0},
        {"no speed counts as 1", 1.0, 0, 0, 0, 0.1, 0.0, 0.9},
    };
    for (const Case &c : cases) {
        AudioQueueState queue;
        queue.produced_clock = c.produced;
        queue.device_hold_bytes = c.hold;
        queue.device_bytes = c.device;
        queue.leftover_bytes = c.leftover;
        queue.tempo_held_seconds = c.tempo_held;
        queue.speed = c.speed;
        EXPECT_NEAR(HeardClockOf(queue), c.heard, 1e-9) << c.name;
    }
}

TEST(HeardClock, RunsOnWithTheWallClockUpToWhatWasProduced) {
    struct Case {
        double clock, wall, limit, now, expected;
    };
    const Case cases[] = {
        {3.0, 100.0, 0.05, 100.0, 3.0},
        {3.0, 100.0, 0.05, 100.02, 3.02},
        {3.0, 100.0, 0.05, 100.5, 3.05},   // never past the audio produced
        {3.0, 100.0, 0.05, 99.0, 3.0},     // a sample from the future does not run back
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(CarryHeardClock(c.clock, c.wall, c.limit, c.now), c.expected, 1e-9);
    }
}

struct EngineCloser {
    void operator()(MediaCtx *media) const { EngineDestroy(media); }
};

TEST(HeardClock, PublishedSampleIsReadUntilItIsStaleOrReset) {
    std::unique_ptr<MediaCtx, EngineCloser> media(EngineCreate());
    ASSERT_TRUE(media);
    double clock = -1.0;
    EXPECT_FALSE(ReadHeardClock(media.get(), 10.0, 0.25, &clock));

    AudioQueueState queue;
    queue.produced_clock = 4.0;
    queue.device_hold_bytes = kBuffer;
    queue.device_bytes = kBuffer;
    PublishHeardClock(media.get(), queue, 10.0);
    ASSERT_TRUE(ReadHeardClock(media.get(), 10.01, 0.25, &clock));
    EXPECT_NEAR(clock, 4.0 - 2 * kBufferSeconds + 0.01, 1e-9);
    EXPECT_FALSE(ReadHeardClock(media.get(), 10.3, 0.25, &clock));

    // While a seek waits or runs nothing is published.
    media->stream->seek_request = 1;
    queue.produced_clock = 9.0;
    PublishHeardClock(media.get(), queue, 10.1);
    ASSERT_TRUE(ReadHeardClock(media.get(), 10.1, 0.25, &clock));
    EXPECT_LT(clock, 5.0);
    media->stream->seek_request = 0;

    // After a reset only a sample taken after a new chunk counts: what was
    // queued before may be from before a seek.
    ResetHeardClock(media.get());
    EXPECT_FALSE(ReadHeardClock(media.get(), 10.1, 0.25, &clock));
    PublishHeardClock(media.get(), queue, 10.1);
    EXPECT_FALSE(ReadHeardClock(media.get(), 10.1, 0.25, &clock));
    NoteAudioProduced(media.get());
    PublishHeardClock(media.get(), queue, 10.1);
    ASSERT_TRUE(ReadHeardClock(media.get(), 10.1, 0.25, &clock));
    EXPECT_NEAR(clock, 9.0 - 2 * kBufferSeconds, 1e-9);
}

}  // namespace
