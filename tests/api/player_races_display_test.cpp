// Host calls meeting the engine's own threads: a pause racing the stop the
// engine makes by itself, stop and close while the device callback waits for
// the engine, an open racing the end of a run, and a close that cannot wait
// for the render thread.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/error_code.h"
#include "core/packet_queue.h"
#include "core/player_ctx.h"
#include "engine/engine_stop.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/wait_for.h"
#include "support/watchdog.h"
#include "support/x11_window.h"

namespace {

const char kQuadrants[] = "quadrants_320x180_2s.mp4";
const char kLongTone[] = "tone_440_25s.m4a";

// Busy-waits a little: spreads two threads' starts over a range of offsets.
void Spin(int iterations) {
    for (volatile int i = 0; i < iterations; i = i + 1) {
    }
}

class PlayerRaces : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        ASSERT_TRUE(window_.ok()) << "needs an X server";
    }
    void TearDown() override {
        if (player_ != nullptr) {
            Quorvel_Close(player_);
        }
    }
    PlayerCtx *Open(const char *file) {
        player_ = Quorvel_Create(window_.handle());
        EXPECT_NE(player_, nullptr);
        if (player_ != nullptr) {
            EXPECT_EQ(Quorvel_OpenFile(player_, FixturePath(file).c_str()), 0u);
        }
        return player_;
    }

    TestWindow window_{320, 180};
    PlayerCtx *player_ = nullptr;
};

// The engine stores Stopped itself at the end of the input (here on another
// thread, as its demultiplexing thread does) while the host pauses: a Paused
// stored over Stopped would keep the worker threads waiting and the stop
// would never return.
TEST_F(PlayerRaces, PauseRacingTheEnginesOwnStopLeavesItStopped) {
    PlayerCtx *player = Open(kQuadrants);
    ASSERT_NE(player, nullptr);
    Watchdog watchdog(90, "a pause racing the engine's own stop");
    for (int round = 0; round < 400; ++round) {
        ASSERT_EQ(Quorvel_Play(player), 0u) << "round " << round;
        std::atomic<int> ready{0};
        std::atomic<int> go{0};
        std::thread engineStop([&] {
            ready = 1;
            while (go.load() == 0) {
            }
            EngineStop(player->hMedia);
        });
        while (ready.load() == 0) {
        }
        go = 1;
        Spin((round * 7) % 512);
        Quorvel_Pause(player);
        engineStop.join();
        ASSERT_EQ(Quorvel_GetStatus(player), QUORVEL_STATE_STOPPED) << "round " << round;
    }
}

// The device callback waits inside the engine's audio step for packets that
// do not come (the reader has left without marking the end of the input):
// stop and close must stop the engine before they wait for the callback.
TEST_F(PlayerRaces, StopAndCloseDoNotWaitOnACallbackWaitingForTheEngine) {
    for (const char *call : {"stop", "close"}) {
        SCOPED_TRACE(call);
        PlayerCtx *player = Open(kLongTone);
        ASSERT_NE(player, nullptr);
        ASSERT_EQ(player->audio_device_open.load(), 1u);
        ASSERT_EQ(Quorvel_Play(player), 0u);
        ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player) > 300000; }, 20));
        MediaCtx *media = player->hMedia;
        media->abort_request = kAbortHostStop;
        ASSERT_TRUE(WaitFor([&] { return media->read_ended.load() != 0; }, 20));
        PacketQueueFlush(&media->stream->audio_queue);
        media->end_of_input = 0;
        // What the callback still had decoded plays out; then it waits.
        const int64_t before = Quorvel_GetPlayTime(player);
        WaitFor([&] { return Quorvel_GetPlayTime(player) > before + 500000; }, 1);
        {
            Watchdog watchdog(60, std::string("a ") + call + " while the device callback waits for packets");
            if (std::string(call) == "stop") {
                EXPECT_EQ(Quorvel_Stop(player), 0u);
                EXPECT_EQ(Quorvel_GetStatus(player), QUORVEL_STATE_STOPPED);
            }
            EXPECT_EQ(Quorvel_Close(player), 0u);
            player_ = nullptr;
        }
    }
}

// A run that ends by itself while the host opens the next file (here the
// engine's stop on another thread): the open comes once the status reads
// Stopped, while the stop still joins the workers and rewinds the source. It
// must wait for the stop before it releases the source, close the previous
// device and never leave the player holding two.
TEST_F(PlayerRaces, OpenRightAfterTheRunEndedWaitsForTheStop) {
    PlayerCtx *player = Open(kQuadrants);
    ASSERT_NE(player, nullptr);
    const std::string path = FixturePath(kQuadrants);
    Watchdog watchdog(150, "an open right after the end of a run");
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(Quorvel_Play(player), 0u) << "round " << round;
        ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player) > 0; }, 20)) << "round " << round;
        MediaCtx *media = player->hMedia;
        std::thread engineStop([media] { EngineStop(media); });
        while (media->status.load() != kStatusStopped) {
        }
        const ErrorCode opened = Quorvel_OpenFile(player, path.c_str());
        engineStop.join();
        ASSERT_EQ(opened, 0u) << "round " << round;
        ASSERT_EQ(player->audio_device_open.load(), 1u) << "round " << round;
        // SDL hands out the lowest free id: a device left open shows beside
        // the player's new one.
        for (SDL_AudioDeviceID id = 2; id < 12; ++id) {
            if (id != player->audio_device.load()) {
                ASSERT_EQ(SDL_GetAudioDeviceStatus(id), SDL_AUDIO_STOPPED)
                    << "round " << round << ": device " << id << " of a previous run is still open";
            }
        }
    }
}

// A render thread that does not end in time (here held on the picture lock)
// keeps SDL's video subsystem, the handle's pictures and window until it ends;
// then it releases them itself.
TEST_F(PlayerRaces, CloseThatGivesUpOnTheRenderThreadLeavesItsSubsystems) {
    ASSERT_EQ(g_nObjCount.load(), 0) << "another player lives";
    PlayerCtx *player = Open(kQuadrants);
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(Quorvel_Play(player), 0u);
    ASSERT_TRUE(WaitFor([&] { return player->render_objects_ready.load() != 0; }, 20));
    ASSERT_EQ(Quorvel_Stop(player), 0u);
    std::unique_lock<std::mutex> held(player->picture_lock);
    // A new picture to show: the render thread's next pass waits for the lock.
    player->new_picture.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    player_ = nullptr;
    // The close runs on a thread of its own, so that a render thread that
    // ended after all (and a close that then frees the pictures) cannot hold
    // the test up: the lock goes once the close has returned or the wait ran out.
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        EXPECT_EQ(Quorvel_Close(player), 0u);
        closed.store(true);
    });
    const bool gaveUp = WaitFor([&] { return closed.load(); }, 20);
    if (gaveUp) {
        EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "the video subsystem went while the render thread ran";
        EXPECT_EQ(g_nObjCount.load(), 0);
    }
    // From here on the render thread may free the handle.
    held.unlock();
    closer.join();
    EXPECT_TRUE(gaveUp) << "the close did not return while the render thread waited";
    EXPECT_TRUE(WaitFor([] { return SDL_WasInit(SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_EVENTS) == 0; }, 20))
        << "the render thread did not release the handle";
}

}  // namespace
