// quorvel play on sources that test its start position and its ending, run
// as a user runs it: an HLS playlist over HTTP started in the middle, a source
// that cannot seek, a server that closes the connection part way.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/fixtures.h"
#include "support/tool_run.h"
#include "support/hls_playlist_server.h"
#include "support/http_server.h"

namespace {

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class PlaySources : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", scratch_.File("device.pcm").c_str(), 1);
    }
    ScratchDir scratch_;
};

TEST_F(PlaySources, StartInTheMiddleOfAnHlsPlaylist) {
    HlsPlaylistServer hls;
    ASSERT_TRUE(hls.Start(FixturePath("numbered_8s_hls.m3u8"), FixturePath("numbered_8s_hls.ts"), scratch_));
    const ToolRun run = RunTool("play " + hls.Url() + " --start 4");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_FALSE(Contains(run.output, "cannot start")) << run.output;
    EXPECT_TRUE(Contains(run.output, "played to the end")) << run.output;
}

TEST_F(PlaySources, StartOnASourceThatCannotSeekIsRefusedAloud) {
    // A live recording states no duration, so no position can be sought.
    const std::string path = FixturePath("ramp_unknown_duration.mkv");
    const ToolRun run = RunTool("play " + path + " --start 1");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "quorvel: cannot start '" + path + "' at 0:01")) << run.output;
    EXPECT_TRUE(Contains(run.output, "playing from the start")) << run.output;
    EXPECT_TRUE(Contains(run.output, "played to the end")) << run.output;
}

TEST_F(PlaySources, ConnectionClosedPartWayFailsNamingTheUrl) {
    const std::string path = FixturePath("h264_aac_320x240_10s.mp4");
    HttpServer server(path);
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    server.DropAfter(static_cast<int64_t>(file.tellg()) * 3 / 10);
    ASSERT_TRUE(server.Start());
    const std::string url = server.Url("clip.mp4");
    const ToolRun run = RunTool("play " + url);
    EXPECT_NE(run.exit_code, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, url)) << run.output;
    EXPECT_TRUE(Contains(run.output, "the network connection ended before the media did")) << run.output;
    EXPECT_FALSE(Contains(run.output, "played to the end")) << run.output;
    server.Stop();
}

}  // namespace
