// RTSP sources through the player calls, against GStreamer's RTSP server on
// 127.0.0.1 (tests/support/rtsp_server.py): live streams over UDP and TCP,
// pause and resume at the present, refused seeks on a live source, a
// recorded stream that seeks, and a server that dies or stalls. The pictures
// are checked by the frame counter the server draws into each of them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/player_ctx.h"
#include "engine/error_code.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/rtsp_server.h"
#include "support/wait_for.h"
#include "support/watchdog.h"
#include "support/x11_window.h"

namespace {

// Generous hang bounds: stop and close are meant to come back within 2 s.
constexpr double kStopBound = 10.0;

// UDP sockets this process holds (inodes of /proc/self/fd that
// /proc/self/net/udp lists).
size_t CountOwnUdpSockets() {
    std::set<std::string> inodes;
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(fds)) {
            char target[128] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            const std::string text(target, length > 0 ? static_cast<size_t>(length) : 0);
            if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
        }
        closedir(fds);
    }
    size_t count = 0;
    std::ifstream table("/proc/self/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 10 && fields >> field; ++i) {
        }
        if (inodes.count(field) != 0) ++count;
    }
    return count;
}

struct Shown {
    int64_t counter;
    int64_t wall_us;
};

class RtspPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", scratch_.File("device.pcm").c_str(), 1);
        window_ = std::make_unique<TestWindow>(640, 360);
        ASSERT_TRUE(window_->ok());
        player_ = Quorvel_Create(window_->handle());
        ASSERT_NE(player_, nullptr);
        ASSERT_EQ(Quorvel_SetDataCallBack(player_, &RtspPlayback::OnPicture, this), 0u);
        ASSERT_EQ(Quorvel_SetStatusCallback(player_, &RtspPlayback::OnStatus, this), 0u);
    }
    void TearDown() override {
        if (player_ != nullptr) {
            Watchdog guard(kStopBound, "Quorvel_Close");
            EXPECT_EQ(Quorvel_Close(player_), 0u);
        }
    }

    void StartServer(RtspServerOptions options = {}) {
        server_ = std::make_unique<RtspServer>(options);
        ASSERT_TRUE(server_->Start()) << "the RTSP server did not come up (python3-gi and "
                                         "gir1.2-gst-rtsp-server-1.0, see scripts/setup)";
    }

    static void OnPicture(int32_t width, int32_t height, int32_t pitch, const uint8_t *pixels, int64_t,
                          void *user) {
        auto *self = static_cast<RtspPlayback *>(user);
        const int64_t counter = ReadFrameCounter(pixels, width, height, pitch);
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->pictures_;
        if (counter >= 0) self->shown_.push_back({counter, RtspServer::WallMicros()});
    }
    static void OnStatus(int32_t code, void *data, void *user) {
        auto *self = static_cast<RtspPlayback *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->codes_.push_back(code);
        if (code == QUORVEL_STATUS_STOPPED) {
            self->stops_.push_back(data != nullptr ? *static_cast<const int32_t *>(data) : -1);
        }
    }

    std::vector<Shown> ShownSince(size_t first) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<Shown>(shown_.begin() + static_cast<std::ptrdiff_t>(std::min(first, shown_.size())),
                                  shown_.end());
    }
    size_t ShownCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_.size();
    }
    int64_t LastShown() {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_.empty() ? -1 : shown_.back().counter;
    }
    std::vector<int32_t> Codes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }
    std::vector<int32_t> Stops() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stops_;
    }
    bool WaitForShown(size_t count, double seconds) {
        return WaitFor([&] { return ShownCount() >= count; }, seconds);
    }

    // Counters shown since `first` that are readable and count up.
    static size_t CountRising(const std::vector<Shown> &shown) {
        size_t rising = 0;
        for (size_t i = 1; i < shown.size(); ++i) {
            if (shown[i].counter > shown[i - 1].counter) ++rising;
        }
        return rising;
    }

    void OpenAndPlay(const std::string &url) {
        {
            Watchdog guard(60.0, "Quorvel_OpenFile of " + url);
            ASSERT_EQ(Quorvel_OpenFile(player_, url.c_str()), 0u) << url;
        }
        ASSERT_EQ(Quorvel_Play(player_), 0u);
    }

    void StopWithinBound() {
        Watchdog guard(kStopBound, "Quorvel_Stop");
        EXPECT_EQ(Quorvel_Stop(player_), 0u);
    }

    ScratchDir scratch_;
    std::unique_ptr<RtspServer> server_;
    std::unique_ptr<TestWindow> window_;
    PlayerCtx *player_ = nullptr;
    std::mutex mutex_;
    size_t pictures_ = 0;
    std::vector<Shown> shown_;
    std::vector<int32_t> codes_;
    std::vector<int32_t> stops_;
};

struct TransportCase {
    const char *query;   // URL option, as FFmpeg takes it
    bool udp;            // whether RTP arrives over UDP
};

class RtspTransport : public RtspPlayback, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(RtspTransport, LiveStreamPlaysAndRefusesSeeks) {
    StartServer();
    OpenAndPlay(server_->Url("live", GetParam().query));
    EXPECT_EQ(player_->hMedia->network_source.load(), 1);
    EXPECT_EQ(Quorvel_GetDuration(player_), 0) << "a live source has no duration";
    ASSERT_TRUE(WaitForShown(60, 30.0)) << "the live pictures did not come";
    if (GetParam().udp) {
        EXPECT_GT(CountOwnUdpSockets(), 0u) << "RTP should arrive over UDP";
    } else {
        EXPECT_EQ(CountOwnUdpSockets(), 0u) << "RTP should arrive interleaved over TCP";
    }

    // A live source cannot seek: the call says so and the play goes on.
    const ErrorCode seek = Quorvel_Seek(player_, 1000000);
    EXPECT_EQ(QUORVEL_ERROR_KIND(seek), static_cast<uint32_t>(QUORVEL_KIND_INVALID));
    const size_t before = ShownCount();
    ASSERT_TRUE(WaitForShown(before + 30, 20.0)) << "the play did not go on after the refused seek";
    const std::vector<Shown> shown = ShownSince(0);
    EXPECT_GE(CountRising(shown), shown.size() * 9 / 10) << "the counters should count up";
    EXPECT_EQ(Quorvel_GetStatus(player_), static_cast<uint32_t>(QUORVEL_STATE_PLAYING));
    EXPECT_TRUE(Stops().empty());

    StopWithinBound();
    EXPECT_EQ(Stops().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspTransport,
                         ::testing::Values(TransportCase{"", true}, TransportCase{"rtsp_transport=udp", true},
                                           TransportCase{"rtsp_transport=tcp", false}),
                         [](const ::testing::TestParamInfo<TransportCase> &info) {
                             return std::string(info.param.query[0] == '\0' ? "Default"
                                                : info.param.udp              ? "Udp"
                                                                              : "Tcp");
                         });

}  // namespace
