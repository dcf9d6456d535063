// Network faults against real servers on 127.0.0.1, through the player calls:
// a server that dies mid-stream, one that stalls (stopped by the host, or
// ended by the time-out), one that sends garbage, a refused connection. In
// every case stop and close come back promptly, status code 6 carries the
// right error, and a healthy source opens and plays afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/error_code.h"
#include "core/player_ctx.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/gl_drivers.h"
#include "support/http_server.h"
#include "support/wait_for.h"
#include "support/x11_window.h"

namespace {

using Clock = std::chrono::steady_clock;

const bool kGlDriversHeld = HoldGlDrivers();

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class NetworkFaults : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", scratch_.File("device.pcm").c_str(), 1);
        window_ = std::make_unique<TestWindow>(320, 240);
        ASSERT_TRUE(window_->ok());
        player_ = Quorvel_Create(window_->handle());
        ASSERT_NE(player_, nullptr);
        ASSERT_EQ(Quorvel_SetStatusCallback(player_, &NetworkFaults::OnStatus, this), 0u);
        ASSERT_EQ(Quorvel_SetDataCallBack(player_, &NetworkFaults::OnPicture, this), 0u);
    }
    void TearDown() override {
        if (player_ != nullptr) {
            const auto start = Clock::now();
            EXPECT_EQ(Quorvel_Close(player_), 0u);
            EXPECT_LT(SecondsSince(start), 2.0) << "close came back late";
        }
    }

    static void OnStatus(int32_t code, void *data, void *user) {
        auto *self = static_cast<NetworkFaults *>(user);
        if (code == QUORVEL_STATUS_STOPPED) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->stops_.push_back(data != nullptr ? *static_cast<const int32_t *>(data) : -1);
        }
    }
    static void OnPicture(int32_t, int32_t, int32_t, const uint8_t *, int64_t, void *user) {
        static_cast<NetworkFaults *>(user)->pictures_.fetch_add(1);
    }

    std::vector<int32_t> Stops() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stops_;
    }

    // Stops the player and checks that the call came back promptly.
    void StopPromptly() {
        const auto start = Clock::now();
        EXPECT_EQ(Quorvel_Stop(player_), 0u);
        EXPECT_LT(SecondsSince(start), 2.0) << "stop came back late";
    }

    // A healthy source opens and plays on the same player after the fault.
    void ExpectHealthySourcePlays() {
        HttpServer healthy(FixturePath("h264_aac_320x240_2s.mp4"));
        ASSERT_TRUE(healthy.Start());
        ASSERT_EQ(Quorvel_OpenFile(player_, healthy.Url("clip.mp4").c_str()), 0u);
        const int before = pictures_.load();
        ASSERT_EQ(Quorvel_Play(player_), 0u);
        EXPECT_TRUE(WaitFor([&] { return pictures_.load() >= before + 10; }, 10.0));
        StopPromptly();
        healthy.Stop();
    }

    ScratchDir scratch_;
    std::unique_ptr<TestWindow> window_;
    PlayerCtx *player_ = nullptr;
    std::mutex mutex_;
    std::vector<int32_t> stops_;
    std::atomic<int> pictures_{0};
};

TEST_F(NetworkFaults, ServerDiesMidStream) {
    auto server = std::make_unique<HttpServer>(FixturePath("h264_aac_320x240_10s.mp4"));
    ASSERT_TRUE(server->Start());
    ASSERT_EQ(Quorvel_OpenFile(player_, server->Url("long.mp4").c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_TRUE(WaitFor([&] { return pictures_.load() >= 5; }, 10.0));
    server->Stop();  // every connection closes under the reader
    server.reset();
    // What was read still plays; the run ends by itself, without a time-out.
    ASSERT_TRUE(WaitFor([&] { return !Stops().empty(); }, 30.0));
    EXPECT_NE(ErrorKind(static_cast<ErrorCode>(Stops().front())), kKindTimeout);
    StopPromptly();
    ExpectHealthySourcePlays();
}

// At the end of a stream the run ends by itself and the sound device keeps
// running; a seek then opens the stream again on the host's thread, which
// must not race the device's callback.
TEST_F(NetworkFaults, SeekAfterTheEndOpensTheStreamAgain) {
    HttpServer server(FixturePath("h264_aac_320x240_2s.mp4"));
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(Quorvel_OpenFile(player_, server.Url("clip.mp4").c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_TRUE(WaitFor([&] { return !Stops().empty(); }, 15.0));
    const int before = pictures_.load();
    EXPECT_EQ(Quorvel_Seek(player_, 1000000), 0u);
    EXPECT_GT(pictures_.load(), before) << "the seek shows the picture at the target";
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    EXPECT_TRUE(WaitFor([&] { return pictures_.load() >= before + 10; }, 10.0));
    StopPromptly();
    server.Stop();
}

TEST_F(NetworkFaults, StalledServerIsStoppedByTheHost) {
    HttpServer server(FixturePath("h264_aac_320x240_10s.mp4"));
    ASSERT_TRUE(server.Start());
    server.StallAfter(250000);  // about 3 s of the stream, then silence
    ASSERT_EQ(Quorvel_OpenFile(player_, server.Url("long.mp4").c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_TRUE(WaitFor([&] { return server.BytesSent() >= 250000; }, 10.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader now waits on the socket
    StopPromptly();
    const std::vector<int32_t> stops = Stops();
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.back(), 0) << "a host stop reports no error";
    server.Stop();
    ExpectHealthySourcePlays();
}

TEST_F(NetworkFaults, StalledServerTimesOut) {
    HttpServer server(FixturePath("h264_aac_320x240_10s.mp4"));
    ASSERT_TRUE(server.Start());
    // Set before the open: a limit set later may come after the server has
    // already handed the whole file to the socket buffers.
    server.StallAfter(250000);
    ASSERT_EQ(Quorvel_OpenFile(player_, server.Url("long.mp4").c_str()), 0u);
    player_->hMedia->blocking_timeout = 0.5;
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_TRUE(WaitFor([&] { return player_->hMedia->read_ended.load() != 0; }, 10.0));
    EXPECT_EQ(ErrorKind(player_->hMedia->last_error.load()), kKindTimeout);
    // The decoder hands out the pictures it held back as the input ends.
    EXPECT_TRUE(WaitFor([&] { return pictures_.load() >= 3; }, 10.0)) << "what came before the stall plays";
    StopPromptly();
    const std::vector<int32_t> stops = Stops();
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(ErrorKind(static_cast<ErrorCode>(stops.back())), kKindTimeout);
    server.Stop();
    player_->hMedia->blocking_timeout = 60.0;
    ExpectHealthySourcePlays();
}

TEST_F(NetworkFaults, GarbageAndRefusedConnectionsFailTheOpen) {
    std::mt19937 random(3);
    std::string garbage(200000, '\0');
    for (char &c : garbage) c = static_cast<char>(random() & 0xFF);
    HttpServer server(scratch_.Write("garbage.mp4", garbage));
    ASSERT_TRUE(server.Start());
    auto start = Clock::now();
    EXPECT_EQ(ErrorKind(Quorvel_OpenFile(player_, server.Url("garbage.mp4").c_str())), kKindBadSource);
    EXPECT_LT(SecondsSince(start), 10.0);
    server.Stop();

    // Port 1 on loopback: nothing listens there.
    start = Clock::now();
    EXPECT_EQ(ErrorKind(Quorvel_OpenFile(player_, "http://127.0.0.1:1/clip.mp4")), kKindBadSource);
    EXPECT_LT(SecondsSince(start), 10.0);
    ExpectHealthySourcePlays();
}

}  // namespace
