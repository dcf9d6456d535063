// The host's calls return while the sound device's callback has nothing to
// play: audio packets that are late (the audio has ended long before the
// video) and an external track whose server stops answering.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/media_ctx.h"
#include "core/player_ctx.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/gl_drivers.h"
#include "support/http_server.h"
#include "support/wait_for.h"
#include "support/watchdog.h"
#include "support/x11_window.h"

namespace {

const bool kGlDriversHeld = HoldGlDrivers();

class HostCalls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kGlDriversHeld);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", scratch_.File("device.pcm").c_str(), 1);
        ASSERT_TRUE(window_.ok());
    }

    // Bytes the disk audio device has written so far.
    int64_t DevicePlayedBytes() const {
        struct stat file {};
        return stat(scratch_.File("device.pcm").c_str(), &file) == 0 ? static_cast<int64_t>(file.st_size) : 0;
    }

    static constexpr int64_t kDeviceSecondBytes = 44100 * 4;
    ScratchDir scratch_;
    TestWindow window_{160, 120};
};

TEST_F(HostCalls, ReturnWhileAudioPacketsAreLate) {
    PlayerCtx *player = Quorvel_Create(window_.handle());
    ASSERT_NE(player, nullptr);
    // The audio ends after 1 s; the video goes on for a minute.
    ASSERT_EQ(Quorvel_OpenFile(player, FixturePath("video60s_audio1s.mp4").c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player), 0u);
    MediaCtx *media = player->hMedia;
    // The whole second of sound is decoded and no audio packet is queued.
    ASSERT_TRUE(WaitFor([&] {
        return media->published_audio_clock.load() > 0.95 && media->stream->audio_queue.count.load() == 0;
    }, 20));
    ASSERT_EQ(media->end_of_input.load(), 0);
    // The device goes on playing (silence) rather than waiting for packets.
    const int64_t played = DevicePlayedBytes();
    EXPECT_TRUE(WaitFor([&] { return DevicePlayedBytes() > played + kDeviceSecondBytes / 2; }, 10));
    {
        Watchdog watchdog(20, "pause, play, stop and close while the audio packets are late");
        EXPECT_EQ(Quorvel_Pause(player), 0u);
        EXPECT_EQ(Quorvel_Play(player), 0u);
        EXPECT_EQ(Quorvel_Stop(player), 0u);
        EXPECT_EQ(Quorvel_Close(player), 0u);
    }
}

TEST_F(HostCalls, ReturnWhileTheExternalTrackServerStalls) {
    HttpServer server(FixturePath("ext_track_880_2s.wav"));
    ASSERT_TRUE(server.Start());
    server.StallResponses();
    PlayerCtx *player = Quorvel_Create(window_.handle());
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(Quorvel_OpenFile(player, FixturePath("ramp_sine440_4s.mp4").c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player), 0u);
    ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player) > 300000; }, 10));
    {
        Watchdog watchdog(20, "calls while the external track's server stalls");
        ASSERT_EQ(Quorvel_SetAudioPath(player, server.Url("track.wav").c_str()), 0u);
        // The track's open is under way on the server.
        ASSERT_TRUE(WaitFor([&] { return server.RequestCount() > 0; }, 10));
        const int64_t before = Quorvel_GetPlayTime(player);
        EXPECT_EQ(Quorvel_Pause(player), 0u);
        EXPECT_EQ(Quorvel_Play(player), 0u);
        // The run goes on meanwhile, its sound silent until the track is there.
        EXPECT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player) > before + 300000; }, 10));
        EXPECT_EQ(Quorvel_Seek(player, 1000000), 0u);
        EXPECT_EQ(Quorvel_Stop(player), 0u);
        EXPECT_EQ(Quorvel_Close(player), 0u);
    }
    server.Stop();
}

}  // namespace
