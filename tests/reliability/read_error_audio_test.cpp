// A local file whose reads start failing in the middle of playback (a pulled
// disk, a dead share): the run ends as at the end of the input, and once the
// file reads again the next play plays it from the start and still pauses,
// stops and closes.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "quorvel.h"
#include "support/fixtures.h"
#include "support/gl_drivers.h"
#include "support/wait_for.h"
#include "support/watchdog.h"
#include "support/x11_window.h"

namespace {

// The file whose reads fail while armed (its inode; 0: none).
std::atomic<ino_t> g_failing_inode{0};

}  // namespace

// Stands in for the C library's read() in this test program: reads of the
// armed file fail with EIO, every other read goes through.
extern "C" ssize_t read(int fd, void *buffer, size_t count) {
    using ReadFunction = ssize_t (*)(int, void *, size_t);
    static const auto next = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
    const ino_t failing = g_failing_inode.load();
    struct stat status {};
    if (failing != 0 && fstat(fd, &status) == 0 && status.st_ino == failing) {
        errno = EIO;
        return -1;
    }
    return next(fd, buffer, count);
}

namespace {

const bool kGlDriversHeld = HoldGlDrivers();

TEST(ReadError, PlayerStillPausesStopsAndPlaysAgain) {
    ASSERT_TRUE(kGlDriversHeld);
    ScratchDir scratch;
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", scratch.File("device.pcm").c_str(), 1);
    const std::string media = FixturePath("h264_aac_320x240_10s.mp4");
    struct stat file {};
    ASSERT_EQ(stat(media.c_str(), &file), 0);

    TestWindow window(320, 240);
    ASSERT_TRUE(window.ok());
    PlayerCtx *player = Quorvel_Create(window.handle());
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(Quorvel_OpenFile(player, media.c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player), 0u);
    ASSERT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player) > 500000; }, 10));

    // The reads fail from now on: once the queued packets have been played
    // the run ends as at the end of the input.
    g_failing_inode = file.st_ino;
    EXPECT_TRUE(WaitFor([&] { return Quorvel_GetStatus(player) == QUORVEL_STATE_STOPPED; }, 15));

    // The file reads again: the next play starts from the beginning and
    // runs, and pauses and stops on request.
    g_failing_inode = 0;
    ASSERT_EQ(Quorvel_Play(player), 0u);
    EXPECT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player) > 1000000; }, 10))
        << "play time " << Quorvel_GetPlayTime(player);
    {
        Watchdog watchdog(20, "pause, stop and close after a read error");
        EXPECT_EQ(Quorvel_Pause(player), 0u);
        EXPECT_EQ(Quorvel_Stop(player), 0u);
        EXPECT_EQ(Quorvel_Close(player), 0u);
    }
}

}  // namespace
