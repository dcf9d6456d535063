// Opening network sources against a loopback HTTP server: the network flag,
// buffering, the small first probe, an abort from another thread and the
// blocking time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/error_code.h"
#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/open_source.h"
#include "source/source_open.h"
#include "support/av_log_capture.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace {

struct EngineDeleter {
    void operator()(MediaCtx *media) const { EngineDestroy(media); }
};
using Engine = std::unique_ptr<MediaCtx, EngineDeleter>;

class NetworkOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        media_.reset(EngineCreate());
        ASSERT_TRUE(media_);
    }

    // Waits until the server has read at least one request.
    void WaitForRequest() {
        while (server_.RequestCount() < 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    AvLogCapture log_;  // the engine logs at debug level
    HttpServer server_{FixturePath("h264_aac_320x240_2s.mp4")};
    Engine media_;
};

TEST_F(NetworkOpenTest, OpensAsANetworkSourceWithTheSmallFirstProbe) {
    const std::string url = server_.Url("clip.mp4");
    ASSERT_EQ(EngineOpen(url.c_str(), media_.get()), 0u);
    EXPECT_STREQ(media_->path, url.c_str());
    EXPECT_EQ(media_->network_source.load(), 1);
    EXPECT_EQ(media_->buffering.load(), 1);
    EXPECT_EQ(media_->prebuffer_threshold.load(), 12) << "0.5 s at 25 frames per second";
    EXPECT_EQ(media_->media_kind.load(), kMediaAudioVideo);
    EXPECT_EQ(media_->width, 320);
    EXPECT_GE(server_.RequestCount(), 1);
    // The container describes its streams within the small probe.
    EXPECT_EQ(media_->stream->format->probesize, kProbeSizeNetwork);
    EXPECT_EQ(log_.CountWithPrefix("OnOpenFile failed!"), 0u);

    // A local source opened next on the same engine is not a stream.
    ASSERT_EQ(EngineOpen(FixturePath("open_sar43.mp4").c_str(), media_.get()), 0u);
    EXPECT_EQ(media_->network_source.load(), 0);
    EXPECT_EQ(media_->buffering.load(), 0);
    EXPECT_EQ(media_->stream->format->probesize, kProbeSizeLocal);
}

TEST_F(NetworkOpenTest, StreamUndescribedByTheSmallProbeIsProbedAgain) {
    HttpServer late(FixturePath("open_late_video.ts"));
    ASSERT_TRUE(late.Start());
    ASSERT_EQ(EngineOpen(late.Url("live.ts").c_str(), media_.get()), 0u);
    EXPECT_EQ(log_.Texts(), std::vector<std::string>{"OnOpenFile failed! probesize:1024\n"});
    EXPECT_EQ(media_->stream->format->probesize, kProbeSizeFull);
    EXPECT_EQ(media_->network_source.load(), 1);
    EXPECT_EQ(media_->width, 160);
}

TEST_F(NetworkOpenTest, AbortFromAnotherThreadEndsAStalledOpen) {
    server_.StallResponses();
    // A time-out far beyond the abort: the open must end through the abort,
    // which leaves the last error clear.
    media_->blocking_timeout = 20.0;
    std::thread stopper([this] {
        WaitForRequest();
        media_->abort_request = kAbortHostStop;
    });
    const ErrorCode result = EngineOpen(server_.Url("clip.mp4").c_str(), media_.get());
    stopper.join();
    EXPECT_EQ(ErrorKind(result), kKindBadSource);
    EXPECT_EQ(media_->last_error.load(), 0u);
    EXPECT_EQ(media_->abort_request.load(), kAbortHostStop);
    EXPECT_FALSE(media_->stream->format);
    EXPECT_EQ(media_->blocking_operation.load(), 0);
}

TEST_F(NetworkOpenTest, StallLongerThanTheTimeoutFailsWithKind27) {
    server_.StallAfter(0);
    media_->blocking_timeout = 0.3;
    const ErrorCode result = EngineOpen(server_.Url("clip.mp4").c_str(), media_.get());
    EXPECT_EQ(ErrorKind(result), kKindBadSource);
    EXPECT_EQ(ErrorKind(media_->last_error.load()), kKindTimeout);
    EXPECT_EQ(media_->abort_request.load(), kAbortTimedOut);
    EXPECT_FALSE(media_->stream->format);

    // The next open clears both and succeeds once the server answers again.
    server_.Resume();
    media_->blocking_timeout = 60.0;
    ASSERT_EQ(EngineOpen(server_.Url("clip.mp4").c_str(), media_.get()), 0u);
    EXPECT_EQ(media_->last_error.load(), 0u);
    EXPECT_EQ(media_->abort_request.load(), kAbortNone);
}

// One request over a plain socket; the whole reply until the server closes.
std::string Fetch(uint16_t port, const std::string &headers) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const std::string request = "GET /data.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[8192];
        ssize_t got = 0;
        while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            reply.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    return reply;
}

std::string Body(const std::string &reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

TEST(HttpServer, ServesWholeFilesRangesAndDropsOnDemand) {
    ScratchDir dir;
    std::string content;
    for (int i = 0; i < 100000; ++i) {
        content.push_back(static_cast<char>('a' + i % 26));
    }
    HttpServer server(dir.Write("data.bin", content));
    ASSERT_TRUE(server.Start());
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(server.Url("x.mp4"), "http://127.0.0.1:" + std::to_string(server.port()) + "/x.mp4");

    std::string reply = Fetch(server.port(), "");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(reply.find("Content-Length: 100000\r\n"), std::string::npos);
    EXPECT_EQ(Body(reply), content);

    reply = Fetch(server.port(), "Range: bytes=10-19\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u);
    EXPECT_NE(reply.find("Content-Range: bytes 10-19/100000\r\n"), std::string::npos);
    EXPECT_EQ(Body(reply), content.substr(10, 10));

    reply = Fetch(server.port(), "Range: bytes=99990-\r\n");
    EXPECT_EQ(Body(reply), content.substr(99990));

    reply = Fetch(server.port(), "Range: bytes=100000-\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 416", 0), 0u);

    server.DropAfter(100);
    EXPECT_EQ(Body(Fetch(server.port(), "")), content.substr(0, 100));
    server.DropAfter(-1);
    EXPECT_EQ(server.RequestCount(), 5);

    // A held connection ends with Stop, which also tolerates a second call.
    server.StallAfter(50);
    std::string held;
    std::thread client([&] { held = Body(Fetch(server.port(), "")); });
    while (server.BytesSent() < 100000 + 10 + 10 + 100 + 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server.Stop();
    client.join();
    EXPECT_EQ(held, content.substr(0, 50));
    server.Stop();
}

}  // namespace
