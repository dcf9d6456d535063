// An RTMP source through a real relay (nginx with its rtmp module) fed by the
// ffmpeg CLI on 127.0.0.1, killed in the middle of the play: the run ends by
// itself, stop and close come back promptly, and the player opens and plays
// another source afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error_code.h"
#include "core/player_ctx.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/x11_window.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A free TCP port on loopback, as the kernel hands one out.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// A child process, killed and reaped when the object goes away.
class Child {
public:
    bool Start(const std::vector<std::string> &arguments) {
        std::vector<char *> argv;
        for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const bool ok = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        return ok;
    }
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    ~Child() { Kill(); }

private:
    pid_t pid_ = -1;
};

class RtmpFaults : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", scratch_.File("device.pcm").c_str(), 1);
        port_ = FreePort();
        ASSERT_GT(port_, 0);
        const std::string module = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
        ASSERT_EQ(access(module.c_str(), R_OK), 0) << "needs nginx's rtmp module (scripts/setup installs it)";
        std::ofstream(scratch_.File("nginx.conf"))
            << "load_module " << module << ";\n"
            << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "error_log " << scratch_.File("error.log") << ";\npid " << scratch_.File("nginx.pid") << ";\n"
            << "events { worker_connections 64; }\n"
            << "rtmp { server { listen 127.0.0.1:" << port_ << "; application live { live on; record off; } } }\n";
        ASSERT_TRUE(relay_.Start({"nginx", "-c", scratch_.File("nginx.conf"), "-p", scratch_.path()}));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(publisher_.Start({QUORVEL_FFMPEG_CLI, "-nostdin", "-loglevel", "quiet", "-re", "-stream_loop", "-1",
                                      "-i", FixturePath("h264_aac_320x240_10s.mp4"), "-c", "copy", "-f", "flv",
                                      Url()}));
        window_ = std::make_unique<TestWindow>(320, 240);
        ASSERT_TRUE(window_->ok());
        player_ = Quorvel_Create(window_->handle());
        ASSERT_NE(player_, nullptr);
        ASSERT_EQ(Quorvel_SetStatusCallback(player_, &RtmpFaults::OnStatus, this), 0u);
    }
    void TearDown() override {
        if (player_ != nullptr) {
            const auto start = Clock::now();
            EXPECT_EQ(Quorvel_Close(player_), 0u);
            EXPECT_LT(SecondsSince(start), 2.0) << "close came back late";
        }
    }
    std::string Url() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/clip.flv"; }

    static void OnStatus(int32_t code, void *data, void *user) {
        auto *self = static_cast<RtmpFaults *>(user);
        if (code == QUORVEL_STATUS_STOPPED) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->stops_.push_back(data != nullptr ? *static_cast<const int32_t *>(data) : -1);
        }
    }
    size_t StopCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stops_.size();
    }

    ScratchDir scratch_;
    int port_ = -1;
    Child relay_;
    Child publisher_;
    std::unique_ptr<TestWindow> window_;
    PlayerCtx *player_ = nullptr;
    std::mutex mutex_;
    std::vector<int32_t> stops_;
};

TEST_F(RtmpFaults, RelayKilledMidPlay) {
    // The publisher needs a moment before the relay has the stream.
    ErrorCode open = 1;
    const auto start = Clock::now();
    while (open != 0 && SecondsSince(start) < 15.0) {
        open = Quorvel_OpenFile(player_, Url().c_str());
        if (open != 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_EQ(open, 0u) << "the RTMP source did not open";
    EXPECT_EQ(player_->hMedia->network_source.load(), 1);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    const auto playing = Clock::now();
    while (Quorvel_GetPlayTime(player_) < 1000000 && SecondsSince(playing) < 15.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(Quorvel_GetPlayTime(player_), 1000000) << "the play position did not run";

    publisher_.Kill();
    relay_.Kill();
    // The connection is gone: the run ends by itself once what was read is played.
    const auto killed = Clock::now();
    while (StopCount() == 0 && SecondsSince(killed) < 30.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(StopCount(), 1u) << "no stop after the relay died";
    const auto stopping = Clock::now();
    EXPECT_EQ(Quorvel_Stop(player_), 0u);
    EXPECT_LT(SecondsSince(stopping), 2.0) << "stop came back late";

    ASSERT_EQ(Quorvel_OpenFile(player_, FixturePath("h264_aac_320x240_2s.mp4").c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    const auto again = Clock::now();
    while (Quorvel_GetPlayTime(player_) < 500000 && SecondsSince(again) < 10.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(Quorvel_GetPlayTime(player_), 500000) << "a healthy source did not play after the fault";
}

}  // namespace
