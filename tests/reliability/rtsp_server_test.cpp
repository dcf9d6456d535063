// The loopback RTSP test server and its launcher end when told, within their
// bounds, even when the server's main loop hangs: a test that tears down a
// stuck server must neither wait for ever nor leave the process behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "support/rtsp_server.h"
#include "support/watchdog.h"

namespace {

// Generous bounds: the server exits at once, the launcher's stop within its
// 2 s grace plus the reaping of a killed process.
constexpr double kExitBound = 5.0;
constexpr double kStopBound = RtspServer::kStopGraceSeconds + RtspServer::kReapSeconds;

// True when an RTSP request (OPTIONS, DESCRIBE) for /live to 127.0.0.1:port
// is answered within `seconds`.
bool Answers(int port, const std::string &method, double seconds) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        const std::string request = method + " rtsp://127.0.0.1:" + std::to_string(port) +
                                    "/live RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            pollfd ready{fd, POLLIN, 0};
            char reply[16] = {};
            answered = poll(&ready, 1, static_cast<int>(seconds * 1000)) == 1 &&
                       recv(fd, reply, sizeof reply - 1, 0) > 0 && std::string(reply).rfind("RTSP/1.0", 0) == 0;
        }
    }
    close(fd);
    return answered;
}

// An RTSP client session of /live on 127.0.0.1:port over one connection,
// with both streams interleaved over it; closed on destruction.
class LiveSession {
public:
    explicit LiveSession(int port)
        : port_(port), url_("rtsp://127.0.0.1:" + std::to_string(port) + "/live") {}
    ~LiveSession() {
        if (fd_ >= 0) close(fd_);
    }
    LiveSession(const LiveSession &) = delete;
    LiveSession &operator=(const LiveSession &) = delete;

    // DESCRIBE, SETUP of both streams, PLAY: true when each is answered
    // with 200 OK within `seconds`.
    bool Play(double seconds) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) return false;
        if (!Ok(Exchange("DESCRIBE " + url_ + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n", 1, seconds))) {
            return false;
        }
        const std::string first = Exchange("SETUP " + url_ + "/stream=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                           "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", 2, seconds);
        const size_t at = first.find("\r\nSession: ");
        if (!Ok(first) || at == std::string::npos) return false;
        const size_t from = at + 11;
        const std::string session = "Session: " + first.substr(from, first.find_first_of(";\r", from) - from) + "\r\n";
        return Ok(Exchange("SETUP " + url_ + "/stream=1 RTSP/1.0\r\nCSeq: 3\r\n" + session +
                           "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n", 3, seconds)) &&
               Ok(Exchange("PLAY " + url_ + " RTSP/1.0\r\nCSeq: 4\r\n" + session + "Range: npt=0-\r\n", 4, seconds));
    }

private:
    static bool Ok(const std::string &answer) { return answer.rfind("RTSP/1.0 200", 0) == 0; }

    // Sends a request (its header lines; the empty line is added) and reads
    // until the end of the header of the answer with its sequence number;
    // returns that header, empty when none came in time.
    std::string Exchange(const std::string &request, int cseq, double seconds) {
        const std::string whole = request + "\r\n";
        if (send(fd_, whole.data(), whole.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(whole.size())) return {};
        const std::string tag = "\r\nCSeq: " + std::to_string(cseq) + "\r\n";
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const size_t at = received_.find(tag);
            const size_t header_end = at == std::string::npos ? at : received_.find("\r\n\r\n", at);
            if (header_end != std::string::npos) {
                const size_t start = received_.rfind("RTSP/1.0 ", at);
                return start == std::string::npos ? std::string() : received_.substr(start, header_end - start);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return {};
            char buffer[4096];
            const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) return {};
            received_.append(buffer, static_cast<size_t>(got));
        }
    }

    int port_;
    std::string url_;
    int fd_ = -1;
    std::string received_;
};

// True when no process `pid` exists any more (ended and reaped).
bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct EndCase {
    const char *name;
    // Ends the server held by `server` (which the action may reset).
    std::function<void(std::unique_ptr<RtspServer> &server)> end;
    double bound;
};

void PrintTo(const EndCase &param, std::ostream *out) { *out << param.name; }

class RtspServerEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(RtspServerEnd, EndsWithinBoundWhileItsMainLoopHangs) {
    const EndCase &param = GetParam();
    auto server = std::make_unique<RtspServer>();
    ASSERT_TRUE(server->Start()) << "the RTSP server did not come up (python3-gi and "
                                    "gir1.2-gst-rtsp-server-1.0, see scripts/setup)";
    const pid_t pid = server->pid();
    ASSERT_TRUE(Answers(server->port(), "OPTIONS", 10.0));
    ASSERT_TRUE(server->Freeze());
    // The server now hangs as far as RTSP goes.
    ASSERT_FALSE(Answers(server->port(), "OPTIONS", 1.0));

    const auto start = std::chrono::steady_clock::now();
    {
        Watchdog guard(60.0, std::string("ending a hung RTSP server by ") + param.name);
        param.end(server);
        if (server) {
            EXPECT_TRUE(server->WaitExited(param.bound));
        }
    }
    const double took = SecondsSince(start);
    EXPECT_LT(took, param.bound) << param.name;
    if (server) {
        EXPECT_FALSE(server->Running());
    }
    EXPECT_TRUE(ProcessGone(pid)) << "server process " << pid << " is still there";
    if (!ProcessGone(pid)) kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RtspServerEnd,
    ::testing::Values(
        EndCase{"EndOfInput", [](std::unique_ptr<RtspServer> &server) { server->CloseInput(); }, kExitBound},
        EndCase{"QuitCommand", [](std::unique_ptr<RtspServer> &server) { EXPECT_TRUE(server->Quit()); },
                kExitBound},
        EndCase{"Sigterm", [](std::unique_ptr<RtspServer> &server) { kill(server->pid(), SIGTERM); },
                kExitBound},
        EndCase{"LauncherStop", [](std::unique_ptr<RtspServer> &server) { server->Stop(); }, kStopBound},
        EndCase{"LauncherDestructor", [](std::unique_ptr<RtspServer> &server) { server.reset(); }, kStopBound},
        // A stopped process takes no signal but SIGKILL: the launcher's stop
        // goes on to that after its grace.
        EndCase{"LauncherStopOfStoppedProcess",
                [](std::unique_ptr<RtspServer> &server) {
                    kill(server->pid(), SIGSTOP);
                    server->Stop();
                },
                kStopBound}),
    [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// Commands to a server whose main loop hangs are still confirmed (they do
// not need the loop), and none waits past its bound.
TEST(RtspServerCommands, AreAnsweredWhileTheMainLoopHangs) {
    RtspServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.Freeze());
    Watchdog guard(60.0, "commands to a hung RTSP server");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.Stall());
    EXPECT_TRUE(server.Drop(5.0));
    EXPECT_TRUE(server.Resume());
    EXPECT_LT(SecondsSince(start), 3 * RtspServer::kCommandSeconds);
}

// A stalled live stream is still described and played, and the server goes
// on answering meanwhile: its media must be able to get ready while no media
// is sent.
TEST(RtspServerCommands, StalledServerDescribesAndPlaysAndGoesOnAnswering) {
    RtspServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.Stall());
    Watchdog guard(120.0, "requests to a stalled RTSP server");
    LiveSession first(server.port());
    EXPECT_TRUE(first.Play(10.0));
    EXPECT_TRUE(Answers(server.port(), "OPTIONS", 10.0));
    // A second client joins the shared stalled stream.
    LiveSession second(server.port());
    EXPECT_TRUE(second.Play(10.0));
    EXPECT_TRUE(Answers(server.port(), "OPTIONS", 10.0));
}

}  // namespace
