// Bad subtitle files attached to a playing player that draws its subtitles:
// broken timing lines, overlapping lines, very many lines and one huge line.
// Each is taken, the player plays on, seeks and closes; none crashes, hangs
// or leaks (the sanitizer builds of the suite judge the last).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "quorvel.h"
#include "support/fixtures.h"
#include "support/gl_drivers.h"
#include "support/wait_for.h"
#include "support/watchdog.h"
#include "support/x11_window.h"

namespace {

// The initialiser runs HoldGlDrivers() during static initialisation, before the first test creates
// a window or a player; the constant exists to give that call a place to run.
const bool kGlDriversHeld = HoldGlDrivers();

// Splits a non-negative count of milliseconds, so 3723004 becomes 01:02:03,004. Hours are not
// wrapped and simply grow wider than two digits; even the largest long long fits in the buffer.
std::string SrtTime(long long ms) {
    char text[40];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return text;
}

// ASS times carry hundredths, so the last digit of the milliseconds is cut off, not rounded: 1239
// gives 0:00:01.23. Two times within the same ten milliseconds come out equal.
std::string AssTime(long long ms) {
    char text[40];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%02lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms / 10 % 100);
    return text;
}

// The times are written as given, without a check of their order, which lets the timing case pass
// an end before its start. The blank line at the end separates this cue from the next.
std::string SrtCue(int number, long long start, long long end, const std::string &text) {
    return std::to_string(number) + "\n" + SrtTime(start) + " --> " + SrtTime(end) + "\n" + text + "\n\n";
}

// AssLine fills its fields in the order of the Events format line at the end, so the two must
// change together. The script resolution equals the 320x240 test window.
const std::string kAssHeader =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,"
    "10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// Name and effect stay empty but keep their commas. The text is the last field, so commas inside
// it do not start a new one.
std::string AssLine(long long start, long long end, const std::string &text) {
    return "Dialogue: 0," + AssTime(start) + "," + AssTime(end) + ",Default,,0,0,0,," + text + "\n";
}

// A mebibyte of text in one line: words with spaces, or one single word.
std::string HugeLine(bool spaces) {
    std::string text;
    // The loop stops at the first length of at least 1048576, so the last append can overshoot:
    // the nine-byte word ends at 1048581, the eight-byte one exactly at 1048576. The 16 spare
    // bytes cover that without a reallocation.
    text.reserve((1 << 20) + 16);
    while (text.size() < (1u << 20)) {
        text += spaces ? "SUBTITLE " : "SUBTITLE";
    }
    return text;
}

// The contents are a function rather than a string because the list is rebuilt for each parameter
// and test name; the megabyte texts are built just when a test writes its file.
struct BadFile {
    const char *name;
    const char *file;  // the file name, its extension choosing the kind
    std::function<std::string()> bytes;
};

// Params refers to these entries by index and the test names are made from their names, so each
// name must still be unique once its punctuation and spaces have become underscores.
std::vector<BadFile> BadFiles() {
    return {
        {"srt broken timing lines", "timing.srt",
         [] {
             // A valid cue covering the first ten seconds leads, so the broken ones follow
             // something that can be shown. The last cue stops right after its timing line, with
             // neither text nor a final newline.
             return SrtCue(1, 0, 10000, "GOOD LINE") + "2\n00:00:xx,000 --> 00:00:02,000\nBAD DIGITS\n\n" +
                    "3\n00:00:03,000 -> 00:00:04,000\nONE DASH\n\n" + SrtCue(4, 5000, 1000, "ENDS BEFORE IT STARTS") +
                    "5\n-00:00:01,000 --> 00:00:02,000\nNEGATIVE\n\n" +
                    "6\n99999999999:99:99,999 --> 99999999999:99:99,999\nOUT OF RANGE\n\n" +
                    "7\n00:00:01,000 --> \nNO END\n\n--> 00:00:02,000\n\n" +
                    "8\n00:00:01,000 --> 00:00:09,000 X1:-5 X2:99999 Y1:0 Y2:-1\nPOSITION GARBAGE\n\n" +
                    "9\n00:00:01:000 --> 00:00:09;000\n\n\n\n" + "10\n" + std::string(300, '9') + ":00:00,000 --> " +
                    std::string(300, '9') + ":00:00,000\nLONG NUMBERS\n\n" + "11\n00:00:02,000 --> 00:00:08,000";
         }},
        {"ass broken timing lines", "timing.ass",
         [] {
             // Most of these lines are spelled out because AssLine cannot produce them: letters
             // for a time, a negative hour, missing fields, an unknown style. Some end before the
             // text field is reached.
             return kAssHeader + AssLine(0, 10000, "GOOD LINE") + "Dialogue: 0,abc,0:00:02.00,Default,,0,0,0,,LETTERS\n" +
                    "Dialogue: 0,0:00:05.00,0:00:01.00,Default,,0,0,0,,BACKWARDS\n" +
                    "Dialogue: 0,-1:00:00.00,99999999:99:99.99,Default,,0,0,0,,OUT OF RANGE\n" +
                    "Dialogue: 0,0:00:01.00\n" + "Dialogue: 0,0:00:01.00,0:00:09.00,Nobody,,0,0,0,,NO SUCH STYLE\n" +
                    "Dialogue: 0,0:00:01.00,0:00:09.00\n" + "Dialogue: " + std::string(300, '9') + "\n" +
                    "Dialogue: 0,0:00:01.00,0:00:09.00,Default,,0,0,0,,{\\pos(-99999,99999)\\fad(99999,-5)}TAGS\n";
         }},
        {"srt overlapping lines", "overlap.srt",
         [] {
             std::string text;
             for (int i = 0; i < 200; ++i) {
                 // Starts range from 0 to 600 ms and ends from 9600 to 10000 ms, so all 200 cues
                 // are on together between 600 and 9600 ms. Cue 13, for example, runs from 600 to
                 // 9700.
                 text += SrtCue(i + 1, (i % 7) * 100, 10000 - (i % 5) * 100, "OVERLAPPING LINE " + std::to_string(i));
             }
             return text;
         }},
        {"ass overlapping lines", "overlap.ass",
         [] {
             std::string text = kAssHeader;
             for (int i = 0; i < 200; ++i) {
                 text += AssLine((i % 7) * 100, 10000 - (i % 5) * 100, "OVERLAPPING LINE " + std::to_string(i));
             }
             return text;
         }},
        {"srt 10000 lines", "many.srt",
         [] {
             std::string text;
             for (int i = 0; i < 10000; ++i) {
                 // Each cue lasts one millisecond and begins where the previous one ends, which
                 // packs the 10000 cues into the first ten seconds.
                 text += SrtCue(i + 1, i, i + 1, "LINE " + std::to_string(i));
             }
             return text;
         }},
        {"ass 10000 lines", "many.ass",
         [] {
             std::string text = kAssHeader;
             for (int i = 0; i < 10000; ++i) {
                 text += AssLine(i, i + 10, "LINE " + std::to_string(i));
             }
             return text;
         }},
        {"srt 10000 lines in a legacy encoding", "legacy.srt",
         [] {
             std::string text;
             for (int i = 0; i < 10000; ++i) {
                 // Neither high byte is followed by a continuation byte, so the text is not valid
                 // UTF-8. The characters after the escapes are no hex digits; one that was would
                 // be absorbed into the escape.
                 text += SrtCue(i + 1, i, i + 1, "CAF\xC9 CR\xC8ME " + std::to_string(i));
             }
             return text;
         }},
        {"srt 1 MiB line of words", "words.srt", [] { return SrtCue(1, 0, 10000, HugeLine(true)); }},
        {"srt 1 MiB single word", "word.srt", [] { return SrtCue(1, 0, 10000, HugeLine(false)); }},
        {"ass 1 MiB line", "huge.ass", [] { return kAssHeader + AssLine(0, 10000, HugeLine(true)); }},
        {"1 MiB without a line break", "flat.srt", [] { return HugeLine(true); }},
    };
}

// How the player hands its pictures over.
enum class Output { kWindow, kDataCallback };

struct Param {
    size_t file;
    Output output;
};

std::vector<Param> Params() {
    std::vector<Param> params;
    // Both outputs are run for each file, so the eleven entries give 22 tests.
    for (size_t i = 0; i < BadFiles().size(); ++i) {
        params.push_back({i, Output::kWindow});
        params.push_back({i, Output::kDataCallback});
    }
    return params;
}

// The user pointer is the test's counter. It is atomic because the test thread reads it while
// pictures may arrive on another thread.
void CountPicture(int32_t, int32_t, int32_t, const uint8_t *, int64_t, void *user) {
    static_cast<std::atomic<int>*>(user)->fetch_add(1);
}

bool Exists(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

class BadSubtitleFile : public ::testing::TestWithParam<Param> {};

}  // namespace

// Up to the switching on of subtitles a failure ends the test, since the rest would mean nothing.
// From the attach on the checks are EXPECT, so a failed one still reaches the stop and the close.
TEST_P(BadSubtitleFile, IsTakenWhilePlayingAndPlaybackGoesOn) {
    ASSERT_TRUE(HaveXDisplay());
    const BadFile bad = BadFiles()[GetParam().file];
    const bool callback = GetParam().output == Output::kDataCallback;
    ScratchDir files;
    ScratchDir temp;
    // Set before the player is created, so temporary files placed by TMPDIR go to a scratch
    // directory of this test.
    setenv("TMPDIR", temp.path().c_str(), 1);
    const std::string path = files.Write(bad.file, bad.bytes());
    Watchdog watchdog(240, bad.name);

    TestWindow window(320, 240);
    ASSERT_TRUE(window.ok());
    PlayerCtx *player = Quorvel_Create(window.handle());
    ASSERT_NE(player, nullptr);
    std::atomic<int> pictures{0};
    if (callback) {
        ASSERT_EQ(Quorvel_SetDataCallBack(player, CountPicture, &pictures), 0u);
    }
    ASSERT_EQ(Quorvel_OpenFile(player, FixturePath("h264_aac_320x240_10s.mp4").c_str()), 0u);
    ASSERT_EQ(Quorvel_Play(player), 0u);
    // Playback goes on: more pictures handed over, or the position moves on.
    auto playsOn = [&] {
        // The starting values are read afresh at each call, so progress made before a seek or
        // pause does not count. With a count of 40, the callback run waits for 45; the window run
        // has no count and compares positions.
        const int picturesBefore = pictures.load();
        const int64_t timeBefore = Quorvel_GetPlayTime(player);
        return WaitFor(
            [&] {
                return callback ? pictures.load() >= picturesBefore + 5
                                : Quorvel_GetPlayTime(player) >= timeBefore + 200000;
            },
            60.0);
    };
    // Playback is proved before the subtitle is attached, so a later failure points to the file or
    // the step after it.
    ASSERT_TRUE(playsOn());

    ASSERT_EQ(Quorvel_SetSubtitleRender(player, 1), 0u);
    // Even a file full of broken lines must be accepted with 0.
    EXPECT_EQ(Quorvel_SetSubtitle(player, path.c_str()), 0u);
    EXPECT_TRUE(playsOn()) << "after the attach";
    // Backwards, into the lines that start at the beginning.
    EXPECT_EQ(Quorvel_Seek(player, 500000), 0u);
    EXPECT_TRUE(playsOn()) << "after a seek";
    // The window runs also take a snapshot, with the subtitles switched on; a return of 0 without
    // a file on disk fails too.
    if (!callback) {
        const std::string snapshot = files.File("snapshot.png");
        EXPECT_EQ(Quorvel_Snapshot(player, snapshot.c_str()), 0u);
        EXPECT_TRUE(Exists(snapshot));
    }
    EXPECT_EQ(Quorvel_Pause(player), 0u);
    EXPECT_EQ(Quorvel_Play(player), 0u);
    EXPECT_TRUE(playsOn()) << "after a pause";
    EXPECT_EQ(Quorvel_Stop(player), 0u);
    EXPECT_EQ(Quorvel_Close(player), 0u);
    unsetenv("TMPDIR");
}

INSTANTIATE_TEST_SUITE_P(Files, BadSubtitleFile, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<Param> &info) {
                             std::string name = BadFiles()[info.param.file].name;
                             name += info.param.output == Output::kWindow ? " in the window" : " to the host";
                             for (char &ch : name) {
                                 // GoogleTest accepts letters, digits and underscores in these
                                 // names, so "srt 10000 lines in the window" becomes
                                 // srt_10000_lines_in_the_window. The cast matters because isalnum
                                 // is undefined for negative char values.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });
