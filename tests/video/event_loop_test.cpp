// The window event loop: drop batches and the quit event.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/player_ctx.h"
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
    }
    void TearDown() override { SDL_QuitSubSystem(SDL_INIT_EVENTS); }

    static void PushDrop(const std::string &name) {
        SDL_Event event{};
        event.type = SDL_DROPFILE;
        event.drop.file = SDL_strdup(name.c_str());
        ASSERT_EQ(SDL_PushEvent(&event), 1);
    }
    static void PushQuit() {
        SDL_Event event{};
        event.type = SDL_QUIT;
        SDL_PushEvent(&event);
    }
    // Runs the loop over the queued events until the expected number of names
    // arrived (or a second passed), then ends it with a quit event.
    void RunLoop(size_t expected) {
        SDL_Thread *thread = SDL_CreateThread(main_thread, "main_thread", &player_);
        ASSERT_NE(thread, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (log_.Count() < expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Let a wrongly split or over-long batch show itself before quitting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PushQuit();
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
