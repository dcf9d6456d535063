// The window event loop: drop batches and the quit event.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/player_ctx.h"
#include "support/trace_capture.h"
#include "video/event_loop.h"

namespace {

struct Drop {
    std::string name;
    int32_t last;
};

struct DropLog {
    std::mutex mutex;
    std::vector<Drop> drops;
    static void Callback(const char *path, void *user, int32_t last) {
        auto *log = static_cast<DropLog *>(user);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->drops.push_back({path, last});
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return drops.size();
    }
};

class EventLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
        SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        player_.drop_file_callback = &DropLog::Callback;
        player_.drop_file_user = &log_;
        player_.sdl_window_id = kWindow;
        RegisterEventWindow(kWindow);
    }
    void TearDown() override {
        UnregisterEventWindow(kWindow);
        SDL_QuitSubSystem(SDL_INIT_EVENTS);
    }

    // The window id the loop's player owns.
    static constexpr uint32_t kWindow = 7;

    static void PushDrop(const std::string &name, uint32_t window = kWindow) {
        SDL_Event event{};
        event.type = SDL_DROPFILE;
        event.drop.windowID = window;
        event.drop.file = SDL_strdup(name.c_str());
        ASSERT_EQ(SDL_PushEvent(&event), 1);
    }
    // Runs the loop over the queued events until the expected number of names
    // arrived (or a second passed), then ends it with the player's quit flag.
    void RunLoop(size_t expected) {
        SDL_Thread *thread = SDL_CreateThread(main_thread, "main_thread", &player_);
        ASSERT_NE(thread, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (log_.Count() < expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Let a wrongly split or over-long batch show itself before quitting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        player_.quit = 1;
        SDL_WaitThread(thread, nullptr);
        EXPECT_EQ(player_.event_loop_ended.load(), 1);
    }

    PlayerCtx player_;
    DropLog log_;
};

TEST_F(EventLoop, OneDropArrivesInOrderWithTheLastNameFlagged) {
    for (const char *name : {"/a/one.mp4", "/a/two.mkv", "/a/three.avi"}) {
        PushDrop(name);
    }
    RunLoop(3);
    ASSERT_EQ(log_.drops.size(), 3u);
    EXPECT_EQ(log_.drops[0].name, "/a/one.mp4");
    EXPECT_EQ(log_.drops[1].name, "/a/two.mkv");
    EXPECT_EQ(log_.drops[2].name, "/a/three.avi");
    EXPECT_EQ(log_.drops[0].last, 0);
    EXPECT_EQ(log_.drops[1].last, 0);
    EXPECT_EQ(log_.drops[2].last, 1);
}

TEST_F(EventLoop, ABatchHoldsTheFirstHundredNames) {
    for (int i = 0; i < 150; ++i) {
        PushDrop("/d/" + std::to_string(i));
    }
    RunLoop(100);
    ASSERT_EQ(log_.drops.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(log_.drops[i].name, "/d/" + std::to_string(i));
        EXPECT_EQ(log_.drops[i].last, i == 99 ? 1 : 0);
    }
}

TEST_F(EventLoop, ANameThatDoesNotFitItsSlotIsSkippedWhole) {
    const std::string fits(1023, 'f');   // 1024 bytes with its terminator
    const std::string tooLong(1024, 'x');
    PushDrop("/short");
    PushDrop(tooLong);
    PushDrop(fits);
    RunLoop(2);
    ASSERT_EQ(log_.drops.size(), 2u);
    EXPECT_EQ(log_.drops[0].name, "/short");
    EXPECT_EQ(log_.drops[1].name, fits);
    EXPECT_EQ(log_.drops[1].last, 1);
}

TEST_F(EventLoop, QuitEventEndsTheLoopWithItsTraces) {
    TraceCapture traces;
    player_.drop_file_callback = nullptr;
    PushDrop("/dropped/without/callback");
    RunLoop(0);
    EXPECT_TRUE(log_.drops.empty());
    const int32_t player = static_cast<int32_t>(reinterpret_cast<uintptr_t>(&player_));
    EXPECT_TRUE(traces.Contains("event_loop in pPlayerCtx:" + std::to_string(player) + " \n"));
    EXPECT_EQ(traces.FirstWithPrefix("event_loop out SDL_QUIT main_tid:").empty(), false);
    EXPECT_EQ(traces.FirstWithPrefix("event_loop type:4096 main_tid:").empty(), false);
    EXPECT_EQ(traces.FirstWithPrefix("main_thread in main_tid:").empty(), false);
    const std::string out = traces.FirstWithPrefix("main_thread out main_tid:");
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out.find("pPlayerCtx:" + std::to_string(player) + "\n"), std::string::npos);
}

// SDL's queue is one per process: a loop takes its own window's events only,
// leaves another live player's, and drops what no player owns (a quit event
// included) without ending.
TEST_F(EventLoop, TakesItsOwnWindowsEventsAndLeavesAnotherPlayers) {
    constexpr uint32_t kOtherPlayer = 8;
    constexpr uint32_t kGoneWindow = 9;
    RegisterEventWindow(kOtherPlayer);
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    ASSERT_EQ(SDL_PushEvent(&quit), 1);
    PushDrop("/nobody/c.mp4", kGoneWindow);
    PushDrop("/other/b.mp4", kOtherPlayer);
    PushDrop("/mine/a.mp4");
    RunLoop(1);
    UnregisterEventWindow(kOtherPlayer);
    ASSERT_EQ(log_.drops.size(), 1u);
    EXPECT_EQ(log_.drops[0].name, "/mine/a.mp4");

    SDL_Event left[8];
    const int count = SDL_PeepEvents(left, 8, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        if (left[i].type == SDL_DROPFILE) {
            names.push_back(std::to_string(left[i].drop.windowID) + ":" + left[i].drop.file);
            SDL_free(left[i].drop.file);
        } else {
            names.push_back("type " + std::to_string(left[i].type));
        }
    }
    EXPECT_EQ(names, std::vector<std::string>{"8:/other/b.mp4"});
}

TEST(EventWindowIds, EachEventKindNamesItsWindow) {
    struct Case {
        Uint32 type;
        uint32_t window;
    };
    const Case cases[] = {{SDL_DROPFILE, 3}, {SDL_KEYDOWN, 4}, {SDL_TEXTINPUT, 5}, {SDL_WINDOWEVENT, 6},
                          {SDL_QUIT, 0}, {SDL_AUDIODEVICEADDED, 0}};
    for (const Case &c : cases) {
        SDL_Event event{};
        event.type = c.type;
        switch (c.type) {
        case SDL_DROPFILE: event.drop.windowID = c.window; break;
        case SDL_KEYDOWN: event.key.windowID = c.window; break;
        case SDL_TEXTINPUT: event.text.windowID = c.window; break;
        case SDL_WINDOWEVENT: event.window.windowID = c.window; break;
        default: break;
        }
        EXPECT_EQ(EventWindowId(event), c.window) << c.type;
    }
}

TEST(DropBatchSlots, RefusesBeyondCapacity) {
    auto batch = std::make_unique<DropBatch>();
    for (int i = 0; i < DropBatch::kCapacity; ++i) {
        EXPECT_TRUE(batch->Add("n"));
    }
    EXPECT_FALSE(batch->Add("n"));
    batch->Deliver(nullptr, nullptr);
    EXPECT_EQ(batch->count(), 0);
}

}  // namespace
