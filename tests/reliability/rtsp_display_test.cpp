// RTSP sources through the player calls, against GStreamer's RTSP server on
// 127.0.0.1 (tests/support/rtsp_server.py): live streams over UDP and TCP,
// pause and resume at the present, refused seeks on a live source, a
// recorded stream that seeks, and a server that dies or stalls. The pictures
// are checked by the frame counter the server draws into each of them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

#include "core/error_code.h"
#include "core/player_ctx.h"
#include "quorvel.h"
#include "support/fixtures.h"
#include "support/rtsp_server.h"
#include "support/tool_run.h"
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

// A network namespace of the calling thread, made on construction (which
// needs CAP_SYS_ADMIN) with its own loopback up, and left again on
// destruction. Sockets, threads and child processes that this thread makes
// meanwhile belong to it, so rules set in it touch no other traffic.
class ThreadNetworkNamespace {
public:
    ThreadNetworkNamespace() {
        original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            reason_ = std::string("cannot read this thread's network namespace: ") + std::strerror(errno);
            return;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            reason_ = std::string("no privilege to make a network namespace: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        const ToolRun up = RunCommand("ip link set lo up");
        if (up.exit_code != 0) {
            reason_ = "cannot bring up the namespace's loopback: " + up.output;
        }
    }
    ~ThreadNetworkNamespace() {
        if (entered_) setns(original_, CLONE_NEWNET);
        if (original_ >= 0) close(original_);
    }
    ThreadNetworkNamespace(const ThreadNetworkNamespace &) = delete;
    ThreadNetworkNamespace &operator=(const ThreadNetworkNamespace &) = delete;

    bool ok() const { return entered_ && reason_.empty(); }
    const std::string &reason() const { return reason_; }

private:
    int original_ = -1;
    bool entered_ = false;
    std::string reason_;
};

// Drops incoming UDP in the current network namespace: every packet, or
// `percent` of them at random. Returns nft's complaint, empty on success.
std::string DropUdp(int percent) {
    std::string rule = "meta l4proto udp";
    if (percent < 100) rule += " numgen random mod 100 \\< " + std::to_string(percent);
    const ToolRun run = RunCommand("nft add table inet loss && "
                                   "nft add chain inet loss input '{ type filter hook input priority 0; }' && "
                                   "nft add rule inet loss input " + rule + " counter drop");
    return run.exit_code == 0 ? std::string() : run.output.empty() ? "nft failed" : run.output;
}

// Packets the rule of DropUdp dropped so far.
int64_t DroppedUdpPackets() {
    const std::string listing = RunCommand("nft list table inet loss").output;
    const size_t at = listing.find("packets ");
    return at == std::string::npos ? -1 : std::atoll(listing.c_str() + at + 8);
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
        self->arrivals_.push_back(std::chrono::steady_clock::now());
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
    // Arrival times of every picture (readable or not) from index `first` on.
    std::vector<std::chrono::steady_clock::time_point> ArrivalsSince(size_t first) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<std::chrono::steady_clock::time_point>(
            arrivals_.begin() + static_cast<std::ptrdiff_t>(std::min(first, arrivals_.size())), arrivals_.end());
    }
    size_t PictureCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictures_;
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
    // Index of the first status `code` at or after index `from`; -1 when none.
    std::ptrdiff_t CodeSince(size_t from, int32_t code) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = from; i < codes_.size(); ++i) {
            if (codes_[i] == code) return static_cast<std::ptrdiff_t>(i);
        }
        return -1;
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

    // Opens the URL and plays it; a blocking time-out above 0 replaces the
    // engine's (set before the play, while no worker reads it).
    void OpenAndPlay(const std::string &url, double blocking_timeout = 0.0) {
        {
            Watchdog guard(60.0, "Quorvel_OpenFile of " + url);
            ASSERT_EQ(Quorvel_OpenFile(player_, url.c_str()), 0u) << url;
        }
        if (blocking_timeout > 0.0) player_->hMedia->blocking_timeout = blocking_timeout;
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
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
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

TEST_F(RtspPlayback, LiveStreamResumesAtThePresent) {
    StartServer();
    OpenAndPlay(server_->LiveUrl());
    ASSERT_TRUE(WaitForShown(45, 30.0)) << "the live pictures did not come";
    ASSERT_EQ(Quorvel_Pause(player_), 0u);
    const int64_t at_pause = LastShown();
    const std::vector<RtspSendTime> sent_before = server_->SendTimes();
    // Three seconds of the stream go by while the player is paused.
    ASSERT_TRUE(WaitFor([&] { return server_->SendTimes().size() >= sent_before.size() + 90; }, 30.0));
    const size_t resumed_from = ShownCount();
    const int64_t present = server_->SendTimes().back().counter;
    ASSERT_EQ(Quorvel_Play(player_), 0u);
    ASSERT_TRUE(WaitForShown(resumed_from + 30, 20.0)) << "no pictures after the resume";

    // After the resume the player shows the present: at most a few pictures
    // held from before the pause, then none of what was sent during it.
    constexpr int64_t kSlack = 15;  // half a second of pictures
    std::vector<int64_t> backlog;
    for (const Shown &shown : ShownSince(resumed_from)) {
        if (shown.counter > at_pause + kSlack && shown.counter < present - kSlack) backlog.push_back(shown.counter);
    }
    EXPECT_TRUE(backlog.empty()) << backlog.size() << " pictures sent during the pause (" << at_pause << " to "
                                 << present << ") were shown after it, the first "
                                 << (backlog.empty() ? -1 : backlog.front());
    StopWithinBound();
}

// The buffering and buffering-done codes among `codes` from index `from` on.
std::vector<int32_t> BufferingCodes(const std::vector<int32_t> &codes, size_t from) {
    std::vector<int32_t> picked;
    for (size_t i = from; i < codes.size(); ++i) {
        if (codes[i] == QUORVEL_STATUS_BUFFERING || codes[i] == QUORVEL_STATUS_BUFFERED) picked.push_back(codes[i]);
    }
    return picked;
}

// Pictures arriving within `seconds` from the first of `arrivals`.
size_t CountWithin(const std::vector<std::chrono::steady_clock::time_point> &arrivals, double seconds) {
    if (arrivals.empty()) return 0;
    const auto end = arrivals.front() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(seconds));
    return static_cast<size_t>(std::count_if(arrivals.begin(), arrivals.end(),
                                             [&](const auto &at) { return at <= end; }));
}

class RtspResume : public RtspPlayback, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(RtspResume, PicturesFlowAtTheCameraRateAfterAResume) {
    StartServer();  // 30 pictures a second, a key frame each second
    OpenAndPlay(server_->Url("live", GetParam().query));
    ASSERT_TRUE(WaitForShown(45, 30.0)) << "the live pictures did not come";
    ASSERT_EQ(Quorvel_Pause(player_), 0u);
    // Two seconds of the stream go by while the player is paused.
    const size_t sent_before = server_->SendTimes().size();
    ASSERT_TRUE(WaitFor([&] { return server_->SendTimes().size() >= sent_before + 60; }, 30.0));
    const size_t resumed_from = PictureCount();
    const size_t codes_from = Codes().size();
    ASSERT_EQ(Quorvel_Play(player_), 0u);

    // The first picture after the resume waits for a key frame (at most a
    // second); from there on the pictures come at the camera's rate. Within
    // one key-frame interval and half a second of the first, 45 pictures are
    // due; a third of them is asked for, so a loaded machine passes too.
    constexpr double kWindow = 1.5;
    constexpr size_t kAtLeast = 15;
    ASSERT_TRUE(WaitFor([&] { return PictureCount() > resumed_from; }, 20.0)) << "no pictures after the resume";
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto arrivals = ArrivalsSince(resumed_from);
            return CountWithin(arrivals, kWindow) >= kAtLeast ||
                   std::chrono::steady_clock::now() - arrivals.front() > std::chrono::duration<double>(kWindow);
        },
        20.0));
    const auto arrivals = ArrivalsSince(resumed_from);
    EXPECT_GE(CountWithin(arrivals, kWindow), kAtLeast)
        << "the pictures did not flow after the resume: " << CountWithin(arrivals, kWindow) << " within "
        << kWindow << " s of the first";
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= resumed_from + 60; }, 20.0)) << "the play did not go on";
    // The wait for a key frame is no stall of the source.
    EXPECT_EQ(BufferingCodes(Codes(), codes_from), std::vector<int32_t>{}) << "the resume reported buffering";
    EXPECT_TRUE(Stops().empty());
    StopWithinBound();
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspResume,
                         ::testing::Values(TransportCase{"rtsp_transport=udp", true},
                                           TransportCase{"rtsp_transport=tcp", false}),
                         [](const ::testing::TestParamInfo<TransportCase> &info) {
                             return std::string(info.param.udp ? "Udp" : "Tcp");
                         });

TEST_F(RtspPlayback, RecordedStreamSeeksAndEnds) {
    RtspServerOptions options;
    options.recorded_seconds = 8;
    StartServer(options);
    OpenAndPlay(server_->RecordedUrl());
    const int64_t duration = Quorvel_GetDuration(player_);
    EXPECT_GE(duration, 7500000);
    EXPECT_LE(duration, 8500000);
    ASSERT_TRUE(WaitForShown(10, 30.0));
    EXPECT_LT(ShownSince(0).front().counter, 30) << "the recording plays from its start";

    struct SeekCase {
        int64_t position_us;
    };
    for (const SeekCase seek : {SeekCase{5000000}, SeekCase{2000000}}) {
        SCOPED_TRACE(seek.position_us);
        const size_t from = ShownCount();
        ASSERT_EQ(Quorvel_Seek(player_, seek.position_us), 0u);
        ASSERT_TRUE(WaitForShown(from + 20, 30.0)) << "no pictures after the seek";
        // The counter is the frame index: 30 per second, a key frame each
        // second. The server seeks to a key frame at or before the target, so
        // the play goes on from at most a second before it.
        const int64_t target = seek.position_us * 30 / 1000000;
        const std::vector<Shown> after = ShownSince(from);
        EXPECT_GE(after.back().counter, target - 30) << "the seek did not reach its target";
        EXPECT_LE(after.back().counter, target + 60) << "the seek went past its target";
    }
    // The recording plays to its end, and the run ends by itself without an error.
    ASSERT_TRUE(WaitFor([&] { return !Stops().empty(); }, 30.0)) << "the run did not end with the recording";
    EXPECT_EQ(Stops(), std::vector<int32_t>{0});
    StopWithinBound();
}

TEST_F(RtspPlayback, ServerKilledEndsTheRunWithANetworkError) {
    StartServer();
    OpenAndPlay(server_->Url("live", "rtsp_transport=tcp"));
    ASSERT_TRUE(WaitForShown(30, 30.0));
    server_->Kill();
    ASSERT_TRUE(WaitFor([&] { return !Stops().empty(); }, 30.0)) << "no stop after the server died";
    ASSERT_EQ(Stops().size(), 1u);
    EXPECT_EQ(QUORVEL_ERROR_KIND(Stops()[0]), static_cast<uint32_t>(QUORVEL_KIND_NETWORK));
    StopWithinBound();
    EXPECT_EQ(Stops().size(), 1u) << "a second stop reports nothing";

    // The player plays another source afterwards.
    StartServer();
    const size_t before = ShownCount();
    OpenAndPlay(server_->LiveUrl());
    ASSERT_TRUE(WaitForShown(before + 30, 30.0)) << "a healthy source did not play after the fault";
    StopWithinBound();
}

struct StallCase {
    const char *name;
    const char *query;
    bool freeze;  // the whole server stops (SIGSTOP), not only its media
};

class RtspStall : public RtspPlayback, public ::testing::WithParamInterface<StallCase> {};

TEST_P(RtspStall, StallPastTheTimeOutEndsTheRunWithTheTimeOut) {
    StartServer();
    OpenAndPlay(server_->Url("live", GetParam().query), 3.0);
    ASSERT_TRUE(WaitForShown(30, 30.0));
    const size_t before_stall = Codes().size();
    if (GetParam().freeze) {
        ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
    } else {
        ASSERT_TRUE(server_->Stall());
    }
    ASSERT_TRUE(WaitFor([&] { return !Stops().empty(); }, 40.0)) << "the stalled run did not end";
    EXPECT_GE(CodeSince(before_stall, QUORVEL_STATUS_BUFFERING), 0) << "the host was not told of the buffering";
    ASSERT_EQ(Stops().size(), 1u);
    EXPECT_EQ(QUORVEL_ERROR_KIND(Stops()[0]), static_cast<uint32_t>(QUORVEL_KIND_TIMEOUT));
    StopWithinBound();
    if (GetParam().freeze) {
        kill(server_->pid(), SIGCONT);
    }
}

TEST_P(RtspStall, StopAndCloseComeBackDuringAStall) {
    StartServer();
    OpenAndPlay(server_->Url("live", GetParam().query));
    ASSERT_TRUE(WaitForShown(30, 30.0));
    if (GetParam().freeze) {
        ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
    } else {
        ASSERT_TRUE(server_->Stall());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    StopWithinBound();
    {
        Watchdog guard(kStopBound, "Quorvel_Close during a stall");
        EXPECT_EQ(Quorvel_Close(player_), 0u);
        player_ = nullptr;
    }
    if (GetParam().freeze) {
        kill(server_->pid(), SIGCONT);
    }
}

INSTANTIATE_TEST_SUITE_P(Stalls, RtspStall,
                         ::testing::Values(StallCase{"MediaUdp", "rtsp_transport=udp", false},
                                           StallCase{"MediaTcp", "rtsp_transport=tcp", false},
                                           StallCase{"FrozenUdp", "rtsp_transport=udp", true},
                                           StallCase{"FrozenTcp", "rtsp_transport=tcp", true}),
                         [](const ::testing::TestParamInfo<StallCase> &info) { return std::string(info.param.name); });

TEST_F(RtspPlayback, ShortStallBuffersAndGoesOn) {
    StartServer();
    OpenAndPlay(server_->LiveUrl(), 20.0);
    ASSERT_TRUE(WaitForShown(30, 30.0));
    const size_t before_stall = Codes().size();
    ASSERT_TRUE(server_->Stall());
    ASSERT_TRUE(WaitFor([&] { return CodeSince(before_stall, QUORVEL_STATUS_BUFFERING) >= 0; }, 20.0))
        << "the host was not told of the buffering";
    const size_t buffering_at = static_cast<size_t>(CodeSince(before_stall, QUORVEL_STATUS_BUFFERING));
    ASSERT_TRUE(server_->Resume());
    const size_t before = ShownCount();
    ASSERT_TRUE(WaitForShown(before + 30, 20.0)) << "the play did not go on after the stall";
    EXPECT_GE(CodeSince(buffering_at, QUORVEL_STATUS_BUFFERED), 0) << "the host was not told that buffering ended";
    EXPECT_TRUE(Stops().empty());
    StopWithinBound();
}

class RtspBuffering : public RtspPlayback, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(RtspBuffering, BufferingIsReportedOncePerRealStall) {
    StartServer();
    OpenAndPlay(server_->Url("live", GetParam().query), 20.0);
    ASSERT_TRUE(WaitForShown(30, 30.0)) << "the live pictures did not come";

    // Ten seconds of steady play report no buffering: from the open on, only
    // the end of the buffering that the open began comes, once.
    const size_t pictures_from = PictureCount();
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= pictures_from + 300; }, 60.0)) << "the play did not go on";
    EXPECT_EQ(BufferingCodes(Codes(), 0), std::vector<int32_t>{QUORVEL_STATUS_BUFFERED})
        << "steady play reported buffering";

    // A stall of the source: one buffering, and its end once the pictures
    // come again.
    const size_t stall_from = Codes().size();
    ASSERT_TRUE(server_->Stall());
    ASSERT_TRUE(WaitFor([&] { return CodeSince(stall_from, QUORVEL_STATUS_BUFFERING) >= 0; }, 20.0))
        << "the host was not told of the buffering";
    ASSERT_TRUE(server_->Resume());
    const size_t resumed_from = PictureCount();
    ASSERT_TRUE(WaitFor([&] { return PictureCount() >= resumed_from + 90; }, 30.0))
        << "the play did not go on after the stall";
    const std::vector<int32_t> expected = {QUORVEL_STATUS_BUFFERING, QUORVEL_STATUS_BUFFERED};
    EXPECT_EQ(BufferingCodes(Codes(), stall_from), expected);
    EXPECT_TRUE(Stops().empty());
    StopWithinBound();
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspBuffering,
                         ::testing::Values(TransportCase{"rtsp_transport=udp", true},
                                           TransportCase{"rtsp_transport=tcp", false}),
                         [](const ::testing::TestParamInfo<TransportCase> &info) {
                             return std::string(info.param.udp ? "Udp" : "Tcp");
                         });

TEST_F(RtspPlayback, UdpWithFivePercentLossKeepsPlaying) {
    ThreadNetworkNamespace space;
    if (!space.ok()) GTEST_SKIP() << space.reason();
    const std::string refused = DropUdp(5);
    if (!refused.empty()) GTEST_SKIP() << "nftables cannot filter in the namespace: " << refused;
    StartServer();
    OpenAndPlay(server_->Url("live", "rtsp_transport=udp"));
    ASSERT_TRUE(WaitForShown(30, 30.0)) << "no pictures came through the lossy link";
    const size_t from = ShownCount();
    const int64_t first = LastShown();
    // Ten seconds of the stream through the lossy link.
    ASSERT_TRUE(WaitFor([&] { return LastShown() >= first + 300; }, 60.0))
        << "the play did not go on";
    EXPECT_GT(DroppedUdpPackets(), 0) << "the link lost nothing";
    const std::vector<Shown> shown = ShownSince(from);
    // A lost packet spoils its picture and the ones that refer to it until
    // the next key frame: many are unreadable or repeat a counter, but the
    // stream goes on.
    EXPECT_GE(CountRising(shown), shown.size() / 2) << "the counters should count up";
    EXPECT_GE(shown.size(), 75u) << "a good share of the pictures should come through readable";
    EXPECT_TRUE(Stops().empty()) << "the loss ended the run";
    EXPECT_EQ(Quorvel_GetStatus(player_), static_cast<uint32_t>(QUORVEL_STATE_PLAYING));
    StopWithinBound();
    EXPECT_EQ(Quorvel_Close(player_), 0u);
    player_ = nullptr;
}

TEST_F(RtspPlayback, DefaultTransportFallsBackToTcpWhenNoUdpArrives) {
    ThreadNetworkNamespace space;
    if (!space.ok()) GTEST_SKIP() << space.reason();
    const std::string refused = DropUdp(100);
    if (!refused.empty()) GTEST_SKIP() << "nftables cannot filter in the namespace: " << refused;
    StartServer();
    OpenAndPlay(server_->LiveUrl());
    ASSERT_TRUE(WaitForShown(60, 30.0)) << "no pictures came over TCP";
    EXPECT_GT(DroppedUdpPackets(), 0) << "the server sent no UDP to drop";
    EXPECT_EQ(CountOwnUdpSockets(), 0u) << "RTP should arrive interleaved over TCP";
    EXPECT_TRUE(Stops().empty());
    StopWithinBound();
    EXPECT_EQ(Quorvel_Close(player_), 0u);
    player_ = nullptr;
}

}  // namespace
