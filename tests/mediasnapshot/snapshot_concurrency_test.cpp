// Snapshot handles on different threads: a stalled network source holds up
// neither the handles of other threads nor its own close, and every call on
// it gives up within the handle's bound.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "mediasnapshot/snapshot_test_util.h"
#include "support/http_server.h"
#include "support/wait_for.h"
#include "support/watchdog.h"

namespace {

const char *const kNetworkFile = "ms_http_10s.mp4";  // index first: one request opens it

// Lowers the bound of the snapshot handles' blocking reads for one test.
class IoTimeoutScope {
public:
    explicit IoTimeoutScope(double seconds) : saved_(SnapshotIoTimeout()) { SetSnapshotIoTimeout(seconds); }
    ~IoTimeoutScope() { SetSnapshotIoTimeout(saved_); }

private:
    double saved_;
};

// Everything a host does with a local file's handle; true when all of it worked.
bool UseLocalHandle(const ScratchDir &dir) {
    SnapshotCtx *ctx = kaToMediaSnapshotOpen(FixturePath("h264_aac_320x240_2s.mp4").c_str());
    if (ctx == nullptr) {
        return false;
    }
    MediaVideoInfo video{};
    bool ok = kaToMediaSnapshotGetInfo(ctx, nullptr, &video) == 1 && video.nWidth == 320;
    ok = ok && kaToMediaSnapshotGetDuration(ctx) > 0;
    std::vector<uint8_t> pixels(64 * 48 * 4);
    ok = ok && kaToMediaSnapshotBGRA(ctx, 1, 1200000, 64, 48, pixels.data()) == 1;
    ok = ok && kaToMediaSnapshotBGRA(ctx, 0, 500000, 64, 48, pixels.data()) == 1;
    ok = ok && kaToMediaSnapshot(ctx, 1, 300000, 64, 48, dir.File("local.png").c_str()) == 1;
    kaToMediaSnapshotClose(ctx);
    return ok;
}

TEST(SnapshotConcurrency, StalledReaderHoldsUpNeitherOtherThreadsNorItsClose) {
    HttpServer server(FixturePath(kNetworkFile));
    ASSERT_TRUE(server.Start());
    // The handle's own open is served; its key-frame reader's open waits for an answer.
    server.StallFromRequest(2);
    std::promise<void> closeNow;
    std::atomic<int> opened{0};
    std::atomic<bool> closed{false};
    std::thread stalledThread([&, go = closeNow.get_future()] {
        SnapshotCtx *ctx = kaToMediaSnapshotOpen(server.Url(kNetworkFile).c_str());
        opened = ctx != nullptr ? 1 : -1;
        go.wait();
        kaToMediaSnapshotClose(ctx);
        closed = true;
    });
    ASSERT_TRUE(WaitFor([&] { return opened.load() != 0 && server.RequestCount() >= 2; }, 30.0));
    ASSERT_EQ(opened.load(), 1);

    ScratchDir dir;
    {
        Watchdog watchdog(60.0, "a local snapshot handle beside a stalled one");
        EXPECT_TRUE(UseLocalHandle(dir));
    }
    // Nothing above waited for the stalled reader, nor could its bound have
    // run out on the way.
    EXPECT_FALSE(closed.load());
    {
        Watchdog watchdog(30.0, "closing a handle whose reader stalls");  // below the bound
        closeNow.set_value();
        stalledThread.join();
    }
    EXPECT_TRUE(closed.load());
}

TEST(SnapshotConcurrency, CallsOnAStalledSourceGiveUpWithinTheBound) {
    IoTimeoutScope bound(1.0);
    struct Case {
        const char *name;
        bool stallBeforeOpen;  // else after the open, once the reader has its answer
    };
    const Case cases[] = {
        {"open of a server that never answers", true},
        {"picture far into the file once the server stops answering", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server(FixturePath(kNetworkFile));
        ASSERT_TRUE(server.Start());
        Watchdog watchdog(60.0, c.name);
        if (c.stallBeforeOpen) {
            server.StallResponses();
            EXPECT_EQ(kaToMediaSnapshotOpen(server.Url(kNetworkFile).c_str()), nullptr);
            EXPECT_GE(server.RequestCount(), 1);
            continue;
        }
        SnapshotCtx *ctx = kaToMediaSnapshotOpen(server.Url(kNetworkFile).c_str());
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(WaitFor([&] { return server.RequestCount() >= 2; }, 30.0));
        server.StallResponses();
        const int before = server.RequestCount();
        std::vector<uint8_t> pixels(32 * 24 * 4);
        // 9 s lies beyond what the open's connection has read: a new request.
        EXPECT_NE(kaToMediaSnapshotBGRA(ctx, 0, 9000000, 32, 24, pixels.data()), 1);
        EXPECT_GT(server.RequestCount(), before);
        EXPECT_EQ(kaToMediaSnapshotClose(ctx), 1);
    }
}

}  // namespace
