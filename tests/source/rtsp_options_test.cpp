// The URL options of RTSP paths that go to FFmpeg's RTSP demultiplexer
// instead of to the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/dict.h>
}

#include "core/error_code.h"
#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/open_source.h"
#include "source/source_open.h"
#include "support/watchdog.h"

namespace {

struct SplitCase {
    const char *path;
    const char *url;        // what goes to the demultiplexer as the URL
    const char *options;    // the options taken, "name=value" joined by ";"
};

std::string Joined(const AVDictionary *options) {
    std::string text;
    const AVDictionaryEntry *entry = nullptr;
    while ((entry = av_dict_get(options, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        text += (text.empty() ? "" : ";") + std::string(entry->key) + "=" + entry->value;
    }
    return text;
}

class SplitDemuxerOptionsTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitDemuxerOptionsTest, TakesTheDemultiplexersOptionsOnly) {
    std::string url;
    AVDictionary *options = nullptr;
    const int taken = SplitDemuxerOptions(GetParam().path, &url, &options);
    EXPECT_EQ(url, GetParam().url);
    EXPECT_EQ(Joined(options), GetParam().options);
    EXPECT_EQ(taken, av_dict_count(options));
    av_dict_free(&options);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SplitDemuxerOptionsTest,
    ::testing::Values(
        SplitCase{"rtsp://127.0.0.1:8554/live?rtsp_transport=tcp", "rtsp://127.0.0.1:8554/live", "rtsp_transport=tcp"},
        SplitCase{"RTSP://cam.local/a.sdp?token=x&rtsp_transport=udp&max_delay=0",
                  "RTSP://cam.local/a.sdp?token=x", "rtsp_transport=udp;max_delay=0"},
        SplitCase{"rtsp://cam.local/live?channel=1&subtype=0", "rtsp://cam.local/live?channel=1&subtype=0", ""},
        SplitCase{"rtsp://cam.local/live?rtsp_transport", "rtsp://cam.local/live?rtsp_transport", ""},
        SplitCase{"rtsp://cam.local/live?&rtsp_transport=tcp&", "rtsp://cam.local/live", "rtsp_transport=tcp"},
        SplitCase{"http://127.0.0.1/clip.mp4?rtsp_transport=tcp", "http://127.0.0.1/clip.mp4?rtsp_transport=tcp", ""},
        SplitCase{"/media/clip?x.mp4", "/media/clip?x.mp4", ""}));

// Only the listed options are taken; every other query part, FFmpeg option or
// not, goes to the server in the URL.
INSTANTIATE_TEST_SUITE_P(
    ListedOnly, SplitDemuxerOptionsTest,
    ::testing::Values(
        SplitCase{"rtsp://cam/live?rtsp_flags=listen", "rtsp://cam/live?rtsp_flags=listen", ""},
        SplitCase{"rtsp://cam/live?probesize=32&rtsp_transport=tcp&analyzeduration=1",
                  "rtsp://cam/live?probesize=32&analyzeduration=1", "rtsp_transport=tcp"},
        SplitCase{"rtsp://cam/live?protocol_whitelist=file&listen_timeout=5&formatprobesize=1",
                  "rtsp://cam/live?protocol_whitelist=file&listen_timeout=5&formatprobesize=1", ""},
        SplitCase{"rtsp://cam/live?timeout=2000000&buffer_size=65536&user_agent=cam-viewer", "rtsp://cam/live",
                  "timeout=2000000;buffer_size=65536;user_agent=cam-viewer"},
        // The older name of the socket time-out sets the present one.
        SplitCase{"rtsp://cam/live?stimeout=3000000", "rtsp://cam/live", "timeout=3000000"},
        // Names are compared as FFmpeg spells them.
        SplitCase{"rtsp://cam/live?RTSP_TRANSPORT=tcp", "rtsp://cam/live?RTSP_TRANSPORT=tcp", ""},
        // A line break would start a header of its own.
        SplitCase{"rtsp://cam/live?user_agent=a\r\nX-Injected: 1", "rtsp://cam/live?user_agent=a\r\nX-Injected: 1",
                  ""}));

// A TCP listener on 127.0.0.1 that takes one connection and reads the first
// line the client sends.
class RequestLineCatcher {
public:
    RequestLineCatcher() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            listen(fd_, 4) == 0 && getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~RequestLineCatcher() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

    // The first line of the first connection. Every connection is read up to
    // its first line and closed unanswered while `waiting` holds (and once
    // more after it stopped holding); empty when none came.
    template <typename Waiting>
    std::string FirstLine(Waiting waiting) {
        std::string first;
        bool seen = false;
        for (bool last = false; !last;) {
            last = !waiting();
            pollfd listener{fd_, POLLIN, 0};
            if (poll(&listener, 1, last ? 0 : 50) != 1) continue;
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string text;
            char buffer[512];
            for (;;) {
                pollfd peer{client, POLLIN, 0};
                if (poll(&peer, 1, 10000) != 1) break;
                const ssize_t got = read(client, buffer, sizeof buffer);
                if (got <= 0) break;
                text.append(buffer, static_cast<size_t>(got));
                if (text.find("\r\n") != std::string::npos) break;
            }
            close(client);
            if (!seen) {
                first = text.substr(0, text.find("\r\n"));
                seen = true;
            }
        }
        return first;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(RtspOptions, OtherOptionsReachTheServerInTheUrlAndChangeNothing) {
    RequestLineCatcher server;
    ASSERT_GT(server.port(), 0);
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live.sdp";
    // Taken as FFmpeg options, the first would make the open wait for a
    // client on the server's own port, the second cut the probe short.
    const std::string path = base + "?rtsp_flags=listen&probesize=32&rtsp_transport=tcp";
    MediaCtx *media = EngineCreate();
    ASSERT_NE(media, nullptr);
    Watchdog watchdog(120, "an RTSP open with URL options");
    std::atomic<bool> opened{false};
    ErrorCode result = 0;
    std::thread open([&] {
        result = EngineOpen(path.c_str(), media);
        opened = true;
    });
    const std::string request = server.FirstLine([&] { return !opened.load(); });
    open.join();
    EXPECT_EQ(request, "OPTIONS " + base + "?rtsp_flags=listen&probesize=32 RTSP/1.0")
        << "the client asked the server, with the other options in the URL";
    EXPECT_EQ(ErrorKind(result), kKindBadSource) << "the server went without an answer";
    EngineDestroy(media);
}

TEST(RtspOptions, ABadTransportIsRefusedAsABadSource) {
    MediaCtx *media = EngineCreate();
    ASSERT_NE(media, nullptr);
    // The option is refused before any connection is tried.
    const ErrorCode result = EngineOpen("rtsp://127.0.0.1:9/live.sdp?rtsp_transport=pigeon", media);
    EXPECT_EQ(ErrorKind(result), kKindBadSource);
    EngineDestroy(media);
}

}  // namespace
