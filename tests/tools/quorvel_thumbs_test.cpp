// quorvel thumbs: exact strips are taken on several handles at once and
// still come out in the order of their times, in the files and the sheet.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <string>

#include "support/fixtures.h"
#include "support/image_files.h"
#include "support/tool_run.h"

namespace {


// Eight colours of a quarter second each, one key frame at the start: each
// thumbnail's colour tells which time it was taken at.
TEST(QuorvelThumbs, ExactStripKeepsTheOrderOfItsTimes) {
    ScratchDir dir;
    const std::string input = dir.File("colours.mp4");
    std::string sources;
    std::string inputs;
    const char *colours[] = {"red", "lime", "blue", "white", "red", "blue", "lime", "white"};
    for (int i = 0; i < 8; ++i) {
        sources += std::string("-f lavfi -i color=c=") + colours[i] + ":size=64x36:rate=24:duration=0.25 ";
        inputs += "[" + std::to_string(i) + ":v]";
    }
    ASSERT_TRUE(RunFfmpeg(sources + "-filter_complex " + inputs + "concat=n=8:v=1 -c:v libx264 -preset ultrafast "
                          "-pix_fmt yuv420p -g 100 -bf 2 " + input));
    const std::string expected = "RGBWRBGW";

    for (const char *mode : {"--exact", ""}) {
        SCOPED_TRACE(*mode ? mode : "fast");
        ScratchDir out;
        const std::string sheet = out.File("sheet.png");
        const ToolRun run = RunTool("thumbs " + input + " --count 8 --width 64 " + mode + " --out " + out.File("t") +
                                    " --sheet " + sheet);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        if (*mode == '\0') {
            continue;  // fast pictures come from the key frame: only the run itself is checked
        }
        std::string files;
        for (int i = 1; i <= 8; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "t/colours-%03d.png", i);
            const DecodedImage image = ReadImageFile(out.File(name));
            ASSERT_TRUE(image.ok) << name;
            files.push_back(image.ColourAt(32, 18));
        }
        EXPECT_EQ(files, expected);
        // The sheet: four columns of 64x36 cells with 8-pixel gaps and a
        // 20-pixel label strip under each.
        const DecodedImage image = ReadImageFile(sheet);
        ASSERT_TRUE(image.ok);
        std::string cells;
        for (int i = 0; i < 8; ++i) {
            cells.push_back(image.ColourAt(8 + (i % 4) * (64 + 8) + 32, 8 + (i / 4) * (36 + 20 + 8) + 18));
        }
        EXPECT_EQ(cells, expected);
    }
}

// The last pictures of a strip over an AVI file with B-frames lie between
// its last picture (47/24 s) and its end (2 s), where the decoder gives the
// last picture back without timestamps. On one processor one handle takes
// them all: the first of them meets the end, and the handle then refuses the
// times after its last picture. Each is still the file's last picture.
TEST(QuorvelThumbs, ExactStripServesEveryTimeUpToTheEnd) {
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    ScratchDir out;
    const ToolRun run = RunTool("thumbs " + FixturePath("ms_mpeg4_bframes.avi") + " --exact --count 96 --width 64 --out " +
                                out.File("t"));
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // 1.948 s, 1.969 s and 1.990 s: all three the last picture.
    const DecodedImage meetsTheEnd = ReadImageFile(out.File("t/ms_mpeg4_bframes-094.png"));
    ASSERT_TRUE(meetsTheEnd.ok);
    for (const char *name : {"t/ms_mpeg4_bframes-095.png", "t/ms_mpeg4_bframes-096.png"}) {
        const DecodedImage image = ReadImageFile(out.File(name));
        ASSERT_TRUE(image.ok) << name;
        EXPECT_EQ(image.rgb, meetsTheEnd.rgb) << name;
    }
    const DecodedImage earlier = ReadImageFile(out.File("t/ms_mpeg4_bframes-090.png"));
    ASSERT_TRUE(earlier.ok);
    EXPECT_NE(earlier.rgb, meetsTheEnd.rgb);
}

// A file whose pixels claim to be 255 times as high as wide: its 320x240
// pictures are shown 4:765. Every thumbnail still fits in W x W, and the
// strip stays small in memory.
TEST(QuorvelThumbs, ThumbnailsFitInTheWidthWhateverThePixelAspect) {
    ScratchDir dir;
    const std::string input = dir.File("tall.avi");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -vf setsar=1/255 -c:v mpeg4 -g 25 " +
                          input));
    struct Case {
        const char *options;
        int box;
        bool sheet;
    };
    const Case cases[] = {{"", 320, true}, {"--width 4096", 4096, false}};
    constexpr long kMemoryBound = 600 * 1024;  // kilobytes
    for (const Case &c : cases) {
        SCOPED_TRACE(c.box);
        ScratchDir out;
        const std::string sheet = out.File("sheet.png");
        long peak = 0;
        const ToolRun run = RunToolMeasured(
            "thumbs " + input + " " + c.options + " --out " + out.File("t") + (c.sheet ? " --sheet " + sheet : ""),
            &peak);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, kMemoryBound);
        for (int i = 1; i <= 10; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "t/tall-%03d.png", i);
            const DecodedImage image = ReadImageFile(out.File(name));
            ASSERT_TRUE(image.ok) << name;
            EXPECT_EQ(image.height, c.box) << name;
            EXPECT_GE(image.width, 2) << name;
            EXPECT_LE(image.width, c.box / 100) << name;
        }
        if (c.sheet) {
            const DecodedImage image = ReadImageFile(sheet);
            ASSERT_TRUE(image.ok);
            EXPECT_LE(image.width, 4096);
            EXPECT_LE(image.height, 4096);
        }
    }
}

}  // namespace
