// The demux thread's hold-back decision and audio routing.
#include <gtest/gtest.h>

#include "engine/demux_thread.h"

namespace {

TEST(DemuxHold, QueueLimitsByMediaKind) {
    const struct {
        int32_t kind;
        int32_t audio;
        int32_t video;
        int64_t bytes;
        int32_t threshold;
        bool network;
        DemuxHold hold;
    } cases[] = {
        // A local source reads until both queues hold more than 10 packets.
        {kMediaAudioVideo, 11, 11, 1000, 0, false, DemuxHold::kWait},
        {kMediaAudioVideo, 10, 11, 1000, 0, false, DemuxHold::kRead},
        {kMediaAudioVideo, 11, 10, 1000, 0, false, DemuxHold::kRead},
        // Audio only: up to 101 packets are queued.
        {kMediaAudioOnly, 100, 0, 1000, 10, false, DemuxHold::kRead},
        {kMediaAudioOnly, 101, 0, 1000, 10, false, DemuxHold::kWaitEndBuffering},
        {kMediaVideoOnly, 0, 101, 1000, 0, false, DemuxHold::kWaitEndBuffering},
        // The byte cap holds back, unless the audio of an A/V source runs short.
        {kMediaAudioVideo, 50, 5, 10485761, 0, true, DemuxHold::kRead},
        {kMediaAudioVideo, 50, 5, 10485761, 0, false, DemuxHold::kRead},
        {kMediaAudioVideo, 100, 5, 10485761, 0, true, DemuxHold::kWaitEndBuffering},
        {kMediaVideoOnly, 0, 5, 10485761, 0, true, DemuxHold::kWaitEndBuffering},
        // A network source fills both queues past 100 and its threshold.
        {kMediaAudioVideo, 101, 101, 1000, 12, true, DemuxHold::kWaitEndBuffering},
        {kMediaAudioVideo, 101, 101, 1000, 200, true, DemuxHold::kRead},
        {kMediaAudioVideo, 50, 50, 1000, 12, true, DemuxHold::kRead},
    };
    for (const auto &c : cases) {
        DemuxQueueLevels levels;
        levels.media_kind = c.kind;
        levels.audio_count = c.audio;
        levels.video_count = c.video;
        levels.queued_bytes = c.bytes;
        levels.prebuffer_threshold = c.threshold;
        levels.network_source = c.network;
        EXPECT_EQ(DecideDemuxHold(levels), c.hold)
            << "kind " << c.kind << " audio " << c.audio << " video " << c.video << " bytes " << c.bytes;
    }
}

TEST(DemuxHold, VideoQueueBoundsHoldWhileTheAudioRunsShort) {
    const struct {
        int32_t audio;
        int32_t video;
        int64_t video_bytes;
        double video_seconds;
        int32_t threshold;
        bool network;
        DemuxHold hold;
    } cases[] = {
        // The audio has ended: the video is read ahead up to its time bound.
        {0, 250, 500000, 10.0, 0, false, DemuxHold::kRead},
        {0, 251, 500000, 10.04, 0, false, DemuxHold::kWaitEndBuffering},
        {0, 1479, 3000000, 59.16, 0, false, DemuxHold::kWaitEndBuffering},
        {50, 300, 20000000, 12.0, 0, true, DemuxHold::kWaitEndBuffering},
        // A larger network prebuffer threshold is still reached...
        {0, 400, 20000000, 16.0, 500, true, DemuxHold::kRead},
        {0, 501, 20000000, 20.04, 500, true, DemuxHold::kWaitEndBuffering},
        // ...but not past the video's byte bound.
        {0, 400, kVideoQueueByteCap + 1, 16.0, 500, true, DemuxHold::kWaitEndBuffering},
        {0, 100, kVideoQueueByteCap + 1, 2.0, 0, false, DemuxHold::kWaitEndBuffering},
        // Above the shared byte cap the starved audio still has the video read on.
        {50, 100, 20000000, 4.0, 0, false, DemuxHold::kRead},
    };
    for (const auto &c : cases) {
        DemuxQueueLevels levels;
        levels.media_kind = kMediaAudioVideo;
        levels.audio_count = c.audio;
        levels.video_count = c.video;
        levels.video_bytes = c.video_bytes;
        levels.video_seconds = c.video_seconds;
        levels.queued_bytes = c.video_bytes + 100000;
        levels.prebuffer_threshold = c.threshold;
        levels.network_source = c.network;
        EXPECT_EQ(DecideDemuxHold(levels), c.hold)
            << "audio " << c.audio << " video " << c.video << " bytes " << c.video_bytes << " seconds "
            << c.video_seconds;
    }
}

}  // namespace
