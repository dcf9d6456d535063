// Quorvel_Stop and Quorvel_Close from another host thread end an RTSP open
// that waits on a server which does not answer: the first open of a URL,
// and the re-open of a stopped live player's Quorvel_Play. The open may
// block for the blocking time-out per operation; a stop must not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/player_ctx.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/rtsp_server.h"
#include "support/wait_for.h"
#include "support/watchdog.h"
#include "support/x11_window.h"

namespace {

// The contract is 2 s; the assertion's bound is generous.
constexpr double kStopBound = 5.0;
// Longer than one blocking time-out of the engine (60 s), so that a stop
// that waits for the open to time out shows as a late return, not a hang.
constexpr double kHangBound = 150.0;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A TCP server on 127.0.0.1 that accepts connections and reads what comes
// but never answers.
class SilentServer {
public:
    SilentServer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            pipe2(wake_, O_CLOEXEC) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~SilentServer() {
        if (thread_.joinable()) {
            const char byte = 0;
            (void)!write(wake_[1], &byte, 1);
            thread_.join();
        }
        for (int fd : {listener_, wake_[0], wake_[1]}) {
            if (fd >= 0) close(fd);
        }
    }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void Serve() {
        std::vector<int> clients;
        for (;;) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (int client : clients) fds.push_back({client, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) break;
            if ((fds[1].revents & POLLIN) != 0) {
                const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    clients.push_back(client);
                    ++accepted_;
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                char buffer[4096];
                if (read(fds[i].fd, buffer, sizeof buffer) <= 0) {
                    // Gone: stop watching it (closed below, once).
                    clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
                    close(fds[i].fd);
                }
            }
        }
        for (int client : clients) close(client);
    }

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = -1;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// What the server does while the call waits on it.
enum class Source {
    kSilent,   // accepts the connection, never answers
    kStalled,  // answers DESCRIBE, SETUP and PLAY, sends no media
    kFrozen,   // the RTSP server's main loop hangs after a first play
    kHalted,   // the whole server process stops (SIGSTOP) after a first play
};
// The call that waits: the first open, or the re-open inside Quorvel_Play of
// a player that played and was stopped.
enum class Waiting { kOpen, kPlay };
enum class Ender { kStop, kClose };

struct StopCase {
    const char *name;
    Source source;
    Waiting waiting;
    Ender ender;
};

void PrintTo(const StopCase &param, std::ostream *out) { *out << param.name; }

class RtspOpenStop : public ::testing::TestWithParam<StopCase> {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", scratch_.File("device.pcm").c_str(), 1);
        window_ = std::make_unique<TestWindow>(320, 180);
        ASSERT_TRUE(window_->ok());
        player_ = Quorvel_Create(window_->handle());
        ASSERT_NE(player_, nullptr);
        ASSERT_EQ(Quorvel_SetDataCallBack(player_, &RtspOpenStop::OnPicture, this), 0u);
    }
    void TearDown() override {
        if (player_ != nullptr) {
            Watchdog guard(kHangBound, "Quorvel_Close");
            EXPECT_EQ(Quorvel_Close(player_), 0u);
        }
        if (server_ && halted_) kill(server_->pid(), SIGCONT);
    }

    static void OnPicture(int32_t, int32_t, int32_t, const uint8_t *, int64_t, void *user) {
        ++static_cast<RtspOpenStop *>(user)->pictures_;
    }

    ScratchDir scratch_;
    std::unique_ptr<TestWindow> window_;
    std::unique_ptr<RtspServer> server_;
    PlayerCtx *player_ = nullptr;
    std::atomic<int> pictures_{0};
    bool halted_ = false;
};

TEST_P(RtspOpenStop, StopOrCloseFromAnotherThreadEndsTheWaitingCall) {
    const StopCase &param = GetParam();
    std::unique_ptr<SilentServer> silent;
    std::string url;
    if (param.source == Source::kSilent) {
        silent = std::make_unique<SilentServer>();
        ASSERT_GT(silent->port(), 0);
        url = "rtsp://127.0.0.1:" + std::to_string(silent->port()) + "/live.sdp";
    } else {
        server_ = std::make_unique<RtspServer>();
        ASSERT_TRUE(server_->Start()) << "the RTSP server did not come up (python3-gi and "
                                         "gir1.2-gst-rtsp-server-1.0, see scripts/setup)";
        url = server_->LiveUrl();
        if (param.source == Source::kStalled) {
            ASSERT_TRUE(server_->Stall());
        }
    }

    if (param.waiting == Waiting::kPlay) {
        // A live player that played and was stopped: its next play opens the
        // source again, now against a server that does not answer.
        {
            Watchdog guard(kHangBound, "the first open and play");
            ASSERT_EQ(Quorvel_OpenFile(player_, url.c_str()), 0u);
            ASSERT_EQ(Quorvel_Play(player_), 0u);
            ASSERT_TRUE(WaitFor([&] { return pictures_.load() >= 10; }, 30.0)) << "the live stream did not play";
            ASSERT_EQ(Quorvel_Stop(player_), 0u);
        }
        if (param.source == Source::kFrozen) {
            ASSERT_TRUE(server_->Freeze());
        } else {
            ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
            halted_ = true;
        }
        ASSERT_TRUE(server_->Running()) << "the RTSP server ended after the first play";
    }

    std::atomic<bool> returned{false};
    ErrorCode result = 0;
    std::thread waiting([&] {
        result = param.waiting == Waiting::kOpen ? Quorvel_OpenFile(player_, url.c_str()) : Quorvel_Play(player_);
        returned = true;
    });
    // The call is waiting on the server by now (a silent server has taken
    // its connection).
    if (silent) {
        EXPECT_TRUE(WaitFor([&] { return silent->accepted() >= 1; }, 10.0));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(returned.load()) << "the call did not wait on the server";

    double took = 0;
    {
        Watchdog guard(kHangBound, param.ender == Ender::kStop ? "Quorvel_Stop" : "Quorvel_Close");
        const auto start = std::chrono::steady_clock::now();
        if (param.ender == Ender::kStop) {
            EXPECT_EQ(Quorvel_Stop(player_), 0u);
        } else {
            EXPECT_EQ(Quorvel_Close(player_), 0u);
        }
        took = SecondsSince(start);
        waiting.join();
    }
    if (param.ender == Ender::kClose) player_ = nullptr;
    RecordProperty("seconds_to_return", std::to_string(took));
    EXPECT_LT(took, kStopBound) << "the stop waited for the open";
    EXPECT_TRUE(returned.load());
    EXPECT_NE(result, 0u) << "the stopped call reported success";
    EXPECT_EQ(QUORVEL_ERROR_KIND(result), static_cast<uint32_t>(QUORVEL_KIND_BAD_SOURCE));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RtspOpenStop,
    ::testing::Values(StopCase{"OpenSilentStop", Source::kSilent, Waiting::kOpen, Ender::kStop},
                      StopCase{"OpenSilentClose", Source::kSilent, Waiting::kOpen, Ender::kClose},
                      StopCase{"OpenStalledStop", Source::kStalled, Waiting::kOpen, Ender::kStop},
                      StopCase{"OpenStalledClose", Source::kStalled, Waiting::kOpen, Ender::kClose},
                      StopCase{"PlayFrozenStop", Source::kFrozen, Waiting::kPlay, Ender::kStop},
                      StopCase{"PlayFrozenClose", Source::kFrozen, Waiting::kPlay, Ender::kClose},
                      StopCase{"PlayHaltedStop", Source::kHalted, Waiting::kPlay, Ender::kStop},
                      StopCase{"PlayHaltedClose", Source::kHalted, Waiting::kPlay, Ender::kClose}),
    [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

}  // namespace
