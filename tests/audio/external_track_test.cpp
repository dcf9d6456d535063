// The engine's hold on the external audio track: repositioning and teardown.
#include "audio/external_track.h"

#include <gtest/gtest.h>

#include "audio/audio_loader.h"
#include "engine/media_ctx.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"

namespace {

struct EngineCloser {
    void operator()(MediaCtx *media) const { EngineDestroy(media); }
};

TEST(ExternalTrack, SeekReachesTheAttachedTrackOnly) {
    std::unique_ptr<MediaCtx, EngineCloser> media(EngineCreate());
    ASSERT_TRUE(media);
    AvLogCapture log;
    SeekExternalTrack(media.get(), 500000);
    EXPECT_EQ(log.CountWithPrefix("AudioSeek"), 0u);

    media->audio_loader = AudioLoad2(FixturePath("loader_440_44100_stereo.wav").c_str());
    ASSERT_NE(media->audio_loader, nullptr);
    SeekExternalTrack(media.get(), 500000);
    EXPECT_NE(log.FirstWithPrefix("AudioSeek time_start:500000 time_stamp:500000 size_fifo:0 line:"),
              "");
}

TEST(ExternalTrack, ReleaseClosesTheTrack) {
    std::unique_ptr<MediaCtx, EngineCloser> media(EngineCreate());
    ASSERT_TRUE(media);
    media->audio_loader = AudioLoad2(FixturePath("loader_440_44100_stereo.wav").c_str());
    ASSERT_NE(media->audio_loader, nullptr);
    EXPECT_EQ(EngineRelease(media.get()), 0u);
    EXPECT_EQ(media->audio_loader, nullptr);
    CloseExternalTrack(media.get());   // nothing attached: nothing to do
    EXPECT_EQ(media->audio_loader, nullptr);
}

}  // namespace
