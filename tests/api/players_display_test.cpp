// Several players in one process, each in a real X window of its own with
// the audio devices going to SDL's disk driver: each plays and is heard, one
// player's stop, close and window events leave the others alone, and two host
// threads may drive a player each.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/player_ctx.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/tone_analysis.h"
#include "support/wait_for.h"
#include "support/watchdog.h"
#include "support/x11_window.h"

namespace {

const char kMoving[] = "moving_tone_320x180_20s.mp4";

// Windows of parallel tests overlap: each keeps its content while covered.
void KeepContentWhenCovered(TestWindow &window) {
    XSetWindowAttributes attributes{};
    attributes.backing_store = Always;
    XChangeWindowAttributes(window.display(), static_cast<Window>(window.handle()), CWBackingStore, &attributes);
    XSync(window.display(), False);
}

std::vector<uint32_t> Picture(TestWindow &window) {
    int width = 0;
    int height = 0;
    return window.Capture(&width, &height);
}

bool AllBlack(const std::vector<uint32_t> &pixels) {
    for (uint32_t pixel : pixels) {
        if ((pixel & 0xF0F0F0) != 0) {
            return false;
        }
    }
    return true;
}

// The names one player's drop-file callback received.
struct DropLog {
    std::mutex mutex;
    std::vector<std::string> names;
    static void Callback(const char *path, void *user, int32_t) {
        auto *log = static_cast<DropLog *>(user);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->names.emplace_back(path);
    }
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }
};

void PushDrop(uint32_t window, const std::string &name) {
    SDL_Event event{};
    event.type = SDL_DROPFILE;
    event.drop.windowID = window;
    event.drop.file = SDL_strdup(name.c_str());
    ASSERT_EQ(SDL_PushEvent(&event), 1);
}

struct HostPlayer {
    std::unique_ptr<TestWindow> window;
    PlayerCtx *player = nullptr;
    std::string device_file;
};

class Players : public ::testing::Test {
protected:
    void SetUp() override { setenv("SDL_AUDIODRIVER", "disk", 1); }
    void TearDown() override {
        for (HostPlayer &p : players_) {
            if (p.player != nullptr) {
                Quorvel_Close(p.player);
            }
        }
    }
    // Makes a player in a window of its own and opens the file; its device
    // writes to a file of its own.
    HostPlayer &Add(const std::string &device_file) {
        players_.emplace_back();
        HostPlayer &p = players_.back();
        p.window = std::make_unique<TestWindow>(640, 360);
        EXPECT_TRUE(p.window->ok()) << "needs an X server";
        KeepContentWhenCovered(*p.window);
        p.device_file = device_file;
        setenv("SDL_DISKAUDIOFILE", device_file.c_str(), 1);
        p.player = Quorvel_Create(p.window->handle());
        EXPECT_NE(p.player, nullptr);
        EXPECT_EQ(Quorvel_OpenFile(p.player, FixturePath(kMoving).c_str()), 0u);
        return p;
    }
    std::string PlayTimes() {
        std::ostringstream text;
        for (HostPlayer &p : players_) {
            text << (p.player != nullptr ? Quorvel_GetPlayTime(p.player) / 1e6 : -1.0) << " ";
        }
        return text.str();
    }
    bool AllPlayedAtLeast(int64_t microseconds, double seconds) {
        return WaitFor(
            [&] {
                for (HostPlayer &p : players_) {
                    if (p.player != nullptr && Quorvel_GetPlayTime(p.player) < microseconds) {
                        return false;
                    }
                }
                return true;
            },
            seconds);
    }

    ScratchDir scratch_;
    std::vector<HostPlayer> players_;
};

TEST_F(Players, FourPlayersAllPlayAndOutliveEachOthersClose) {
    players_.reserve(4);
    for (int i = 0; i < 4; ++i) {
        HostPlayer &p = Add(scratch_.File("device-" + std::to_string(i) + ".pcm"));
        ASSERT_NE(p.player, nullptr);
    }
    for (HostPlayer &p : players_) {
        ASSERT_EQ(Quorvel_Play(p.player), 0u);
    }
    ASSERT_TRUE(AllPlayedAtLeast(1000000, 30)) << "play times " << PlayTimes();
    std::vector<std::vector<uint32_t>> first;
    for (size_t i = 0; i < players_.size(); ++i) {
        EXPECT_TRUE(WaitFor([&] { return !AllBlack(Picture(*players_[i].window)); }, 30))
            << "player " << i << " shows no picture";
        first.push_back(Picture(*players_[i].window));
    }
    ASSERT_TRUE(AllPlayedAtLeast(2500000, 30)) << "play times " << PlayTimes();
    for (size_t i = 0; i < players_.size(); ++i) {
        EXPECT_TRUE(WaitFor([&] { return Picture(*players_[i].window) != first[i]; }, 30))
            << "the picture of player " << i << " has not moved";
    }

    // Stopped and closed in another order than made: the others play on.
    for (size_t index : {2u, 0u, 3u, 1u}) {
        SCOPED_TRACE(testing::Message() << "closing player " << index);
        ASSERT_EQ(Quorvel_Stop(players_[index].player), 0u);
        ASSERT_EQ(Quorvel_Close(players_[index].player), 0u);
        players_[index].player = nullptr;
        for (size_t other = 0; other < players_.size(); ++other) {
            PlayerCtx *player = players_[other].player;
            if (player == nullptr) {
                continue;
            }
            const int64_t before = Quorvel_GetPlayTime(player);
            EXPECT_TRUE(WaitFor([&] { return Quorvel_GetPlayTime(player) > before + 200000; }, 10))
                << "player " << other << " stuck at " << before;
            EXPECT_EQ(Quorvel_GetStatus(player), QUORVEL_STATE_PLAYING) << "player " << other;
        }
    }
    EXPECT_EQ(g_nObjCount.load(), 0);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0u);

    // Every player was heard on its own device.
    for (size_t i = 0; i < players_.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "device of player " << i);
        const std::vector<int16_t> sound = Audible(ReadPcmFile(players_[i].device_file));
        ASSERT_GT(sound.size(), 2000u);
        EXPECT_NEAR(ToneFrequency(sound.data(), sound.size() / 2, 2, 0, 44100), 440.0, 10.0);
    }
}

// A system that gives no device: the player still plays, its sound dropped at
// playback speed, while a player with a device plays beside it.
TEST_F(Players, APlayerWithoutADevicePlaysBesideOneWithADevice) {
    players_.reserve(2);
    HostPlayer &withDevice = Add(scratch_.File("device.pcm"));
    HostPlayer &without = Add(scratch_.File("no-such-folder/device.pcm"));
    ASSERT_NE(withDevice.player, nullptr);
    ASSERT_NE(without.player, nullptr);
    EXPECT_EQ(withDevice.player->audio_device_open.load(), 1u);
    EXPECT_EQ(without.player->audio_device_open.load(), 0u);
    for (HostPlayer &p : players_) {
        ASSERT_EQ(Quorvel_Play(p.player), 0u);
    }
    ASSERT_TRUE(AllPlayedAtLeast(1000000, 30)) << "play times " << PlayTimes();
    ASSERT_TRUE(WaitFor([&] { return !AllBlack(Picture(*without.window)); }, 30)) << "no picture";
    const std::vector<uint32_t> first = Picture(*without.window);
    ASSERT_TRUE(AllPlayedAtLeast(2000000, 30)) << "play times " << PlayTimes();
    EXPECT_TRUE(WaitFor([&] { return Picture(*without.window) != first; }, 30)) << "the picture has not moved";
}

// Each player hears of drops on its own window only, also after another
// player closed.
TEST_F(Players, DropsReachTheirOwnWindowsPlayerOnly) {
    players_.reserve(2);
    DropLog logs[2];
    uint32_t windows[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        HostPlayer &p = Add(scratch_.File("device-" + std::to_string(i) + ".pcm"));
        ASSERT_NE(p.player, nullptr);
        ASSERT_EQ(Quorvel_SetDropFileCallback(p.player, &DropLog::Callback, &logs[i]), 0u);
        ASSERT_EQ(Quorvel_Play(p.player), 0u);
        ASSERT_NE(p.player->sdl_window, nullptr);
        windows[i] = SDL_GetWindowID(p.player->sdl_window);
    }
    ASSERT_TRUE(AllPlayedAtLeast(300000, 30)) << "play times " << PlayTimes();
    PushDrop(windows[0], "/to/a.mp4");
    PushDrop(windows[1], "/to/b.mp4");
    EXPECT_TRUE(WaitFor([&] { return logs[0].Names().size() + logs[1].Names().size() >= 2; }, 10));
    EXPECT_EQ(logs[0].Names(), std::vector<std::string>{"/to/a.mp4"});
    EXPECT_EQ(logs[1].Names(), std::vector<std::string>{"/to/b.mp4"});

    ASSERT_EQ(Quorvel_Close(players_[0].player), 0u);
    players_[0].player = nullptr;
    PushDrop(windows[0], "/to/closed.mp4");
    PushDrop(windows[1], "/to/b2.mp4");
    EXPECT_TRUE(WaitFor([&] { return logs[1].Names().size() >= 2; }, 10)) << "the event loop has ended";
    EXPECT_EQ(logs[1].Names(), (std::vector<std::string>{"/to/b.mp4", "/to/b2.mp4"}));
    EXPECT_EQ(logs[0].Names(), std::vector<std::string>{"/to/a.mp4"});
}

// Two host threads, each with a player of its own, make, play, seek and close
// them over and over.
TEST_F(Players, TwoHostThreadsDriveAPlayerEach) {
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    constexpr double kSeconds = 30.0;
    std::atomic<int> failures{0};
    std::atomic<int> rounds[2] = {{0}, {0}};
    auto drive = [&](int which) {
        TestWindow window(320, 180);
        if (!window.ok()) {
            ++failures;
            return;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSeconds);
        while (std::chrono::steady_clock::now() < end) {
            PlayerCtx *player = Quorvel_Create(window.handle());
            if (player == nullptr) {
                ++failures;
                return;
            }
            bool ok = Quorvel_OpenFile(player, FixturePath(kMoving).c_str()) == 0 && Quorvel_Play(player) == 0;
            ok = ok && WaitFor([&] { return Quorvel_GetPlayTime(player) > 200000; }, 20);
            ok = ok && Quorvel_Seek(player, 5000000 + which * 1000000) == 0;
            ok = ok && WaitFor([&] { return Quorvel_GetPlayTime(player) > 5200000; }, 20);
            if (!ok) {
                ++failures;
            }
            if (Quorvel_Close(player) != 0) {
                ++failures;
            }
            ++rounds[which];
        }
        // The threads end without any clean-up of their own: what the calls
        // left for them in SDL goes with them (the leak check sees the rest).
    };
    {
        Watchdog watchdog(kSeconds + 120, "two host threads with a player each");
        std::thread first(drive, 0);
        std::thread second(drive, 1);
        first.join();
        second.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(rounds[0].load(), 0);
    EXPECT_GT(rounds[1].load(), 0);
    EXPECT_EQ(g_nObjCount.load(), 0);
}

}  // namespace
