// quorvel thumbs: exact strips are taken on several handles at once and
// still come out in the order of their times, in the files and the sheet.
#include <gtest/gtest.h>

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

}  // namespace
