// The path tests of an open and the interrupt guard of its blocking calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "core/clocks.h"
#include "core/error_code.h"
#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"
#include "source/source_open.h"
#include "support/av_log_capture.h"

namespace {

struct EngineDeleter {
    void operator()(MediaCtx *media) const { EngineDestroy(media); }
};
using Engine = std::unique_ptr<MediaCtx, EngineDeleter>;

Engine NewEngine() { return Engine(EngineCreate()); }

// The engine logs at debug level: each test collects the log instead of
// printing it.
class InterruptCallbackTest : public ::testing::Test {
protected:
    AvLogCapture log_;
};

TEST(PrefixCompareNoCase, ComparesTheFirstCharactersIgnoringCase) {
    struct Case {
        const char *a;
        const char *b;
        int32_t n;
        int expected;  // -1 negative, 0 zero, 1 positive, 2 non-zero
    };
    const Case cases[] = {
        {"RTMPE", "rtmp", 4, 0}, {"rt", "rtmp", 4, 2},   {"rtmp", "rt", 4, 2},  {nullptr, "rtmp", 4, 2},
        {"rtmp", nullptr, 4, 2}, {"", "", 4, 0},         {"HTTPS", "http", 4, 0}, {"abc", "abd", 3, -1},
        {"abd", "ABC", 3, 1},    {".WAVE", ".wav", 4, 0}, {"", "a", 0, 0},
    };
    for (const Case &c : cases) {
        const int32_t result = PrefixCompareNoCase(c.a, c.b, c.n);
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)"));
        switch (c.expected) {
        case -1: EXPECT_LT(result, 0); break;
        case 0: EXPECT_EQ(result, 0); break;
        case 1: EXPECT_GT(result, 0); break;
        default: EXPECT_NE(result, 0); break;
        }
    }
}

TEST(IsAudioFileName, MatchesExtensionsThatBeginWithAnEntry) {
    const std::pair<const char *, int32_t> cases[] = {
        {"song.MP3", 1},  {"x.flac", 1},     {"a.ra", 1},          {"a.ram", 1},        {"a.wave", 1},
        {"b.AIFF", 1},    {"c.m4a", 1},      {"movie.mp4", 0},     {"nodot", 0},        {nullptr, 0},
        {"a.r", 0},       {"album.mp3/cover.jpg", 0}, {"clip.mkv", 0}, {"/music.d/track.ogg", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IsAudioFileName(c.first), c.second) << (c.first ? c.first : "(null)");
    }
}

TEST(IsNetworkPath, ComparesFourCharactersBeforeTheFirstColon) {
    const std::pair<const char *, int32_t> cases[] = {
        {"http://host/a.mp4", 1},  {"HTTP://host/a.mp4", 1}, {"https://host/a.mp4", 1}, {"rtmpe://h/a.flv", 1},
        {"RTSP://h/live.sdp", 1},  {"rtmp:x.flv", 1},        {"C:\\video\\a.mp4", 0},   {"/tmp/a.mp4", 0},
        {"htt://host/a.mp4", 0},   {"ftp://host/a.mp4", 0},  {"", 0},                   {nullptr, 0},
        {"httpdocs/a.mp4", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IsNetworkPath(c.first), c.second) << (c.first ? c.first : "(null)");
    }
}

TEST_F(InterruptCallbackTest, AbortsOnRequestOrAfterTheTimeout) {
    EXPECT_EQ(InterruptCallback(nullptr), 0);
    Engine media = NewEngine();
    ASSERT_TRUE(media);

    media->abort_request = kAbortHostStop;
    EXPECT_EQ(InterruptCallback(media.get()), 1);
    media->abort_request = kAbortNone;

    // No blocking call running: never aborts, however old the start.
    media->blocking_start = WallClockSeconds() - 1000.0;
    EXPECT_EQ(InterruptCallback(media.get()), 0);

    media->blocking_operation = 1;
    media->blocking_timeout = 0.0;
    EXPECT_EQ(InterruptCallback(media.get()), 0);

    media->blocking_timeout = 60.0;
    media->blocking_start = WallClockSeconds();
    EXPECT_EQ(InterruptCallback(media.get()), 0);
    EXPECT_EQ(media->last_error.load(), 0u);

    media->blocking_start = WallClockSeconds() - 61.0;
    EXPECT_EQ(InterruptCallback(media.get()), 1);
    EXPECT_EQ(ErrorKind(media->last_error.load()), kKindTimeout);
    EXPECT_EQ(media->abort_request.load(), kAbortTimedOut);
}

}  // namespace
