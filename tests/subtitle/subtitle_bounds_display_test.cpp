// Bitmap subtitles of a hostile file cost the player a bounded amount of
// memory: the quorvel tool plays a clip with a stream of huge opaque DVD
// subpictures, and its peak memory is held against the same clip played
// without the stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/frame_thread_call.h"
#include "support/fixtures.h"
#include "support/large_subtitles.h"
#include "support/tool_run.h"

namespace {

const char kClip[] = "pattern_tone_480x270_4s.mkv";

}  // namespace

TEST(SubtitleBounds, LargeBitmapSubtitlesKeepThePlayersMemoryBounded) {
#ifdef QUORVEL_THREAD_SANITIZER
    // The thread checker's shadow memory is several times what the program
    // holds, so the difference would measure the checker: the bound holds
    // in the plain and the address-checked builds.
    GTEST_SKIP() << "memory is not the player's own under ThreadSanitizer";
#endif
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server";
    ScratchDir scratch;
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", scratch.File("device.pcm").c_str(), 1);
    // 36 subpictures of 4000 x 4000 opaque pixels, each a few kilobytes of
    // run-length code: 64 MB apiece once decoded to colour.
    const std::string hostile = scratch.File("large_dvd_subtitles.mkv");
    ASSERT_TRUE(WriteLargeDvdSubtitles(FixturePath(kClip), hostile, 36, 4000, 4.0));

    long plainPeak = 0;
    const ToolRun plain = RunToolMeasured("play '" + hostile + "'", &plainPeak);
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    long drawnPeak = 0;
    const ToolRun drawn = RunToolMeasured("play '" + hostile + "' --subtitle-track 2", &drawnPeak);
    ASSERT_EQ(drawn.exit_code, 0) << drawn.output;

    std::printf("peak memory %ld kB without the subtitle stream, %ld kB with it; played in %.2f s and %.2f s\n",
                plainPeak, drawnPeak, plain.seconds, drawn.seconds);
    EXPECT_LT(drawnPeak - plainPeak, 300L * 1024) << "peak " << drawnPeak << " kB against " << plainPeak << " kB";
}
