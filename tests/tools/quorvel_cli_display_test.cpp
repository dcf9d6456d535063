// The quorvel command-line host, run as a user runs it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/tool_run.h"
#include "support/wait_for.h"

namespace {

// Width and height from a PNG file's header.
bool PngSize(const std::string &path, int *width, int *height) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[24] = {};
    if (!in.read(reinterpret_cast<char *>(header), sizeof header) || header[1] != 'P' || header[2] != 'N') {
        return false;
    }
    *width = (header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19];
    *height = (header[20] << 24) | (header[21] << 16) | (header[22] << 8) | header[23];
    return true;
}

TEST(QuorvelTool, InfoAsJsonHasTheFileFacts) {
    ScratchDir dir;
    const std::string json = dir.File("info.json");
    const ToolRun run = RunTool("info --json " + FixturePath("h264_aac_320x240_2s.mp4") + " > " + json);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    // Parsed by a real JSON parser; the checks run inside it.
    const std::string check =
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
        "assert d[\"duration_us\"] == 2000000, d; "
        "assert d[\"video\"][\"codec\"] == \"h264\" and d[\"video\"][\"width\"] == 320 and d[\"video\"][\"height\"] == 240; "
        "assert abs(d[\"video\"][\"frame_rate\"] - 25) < 1e-6; "
        "assert d[\"audio\"][\"codec\"] == \"aac\" and d[\"audio\"][\"sample_rate\"] == 48000 and d[\"audio\"][\"channels\"] == 2; "
        "assert [t[\"stream\"] for t in d[\"tracks\"][\"video\"]] == [0]; "
        "assert [t[\"stream\"] for t in d[\"tracks\"][\"audio\"]] == [1]; "
        "assert d[\"tracks\"][\"subtitle\"] == []' " + json;
    EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST(QuorvelTool, InfoTextAndAMissingFile) {
    const ToolRun text = RunTool("info " + FixturePath("h264_aac_320x240_2s.mp4"));
    ASSERT_EQ(text.exit_code, 0) << text.output;
    EXPECT_NE(text.output.find("Duration: 0:02"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("h264 320x240"), std::string::npos) << text.output;

    const ToolRun missing = RunTool("info /nonexistent/clip.mp4");
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_NE(missing.output.find("/nonexistent/clip.mp4"), std::string::npos) << missing.output;
}

TEST(QuorvelTool, ThumbsWritesTheFilesAndASheet) {
    ScratchDir dir;
    const std::string sheet = dir.File("sheet.png");
    const ToolRun run = RunTool("thumbs " + FixturePath("h264_aac_320x240_2s.mp4") + " --count 5 --width 160 --exact --out " +
                            dir.File("thumbs") + " --sheet " + sheet);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.File("thumbs"))) {
        int w = 0;
        int h = 0;
        ASSERT_TRUE(PngSize(entry.path().string(), &w, &h)) << entry.path();
        EXPECT_EQ(w, 160);
        EXPECT_EQ(h, 120);
        ++files;
    }
    EXPECT_EQ(files, 5);
    int w = 0;
    int h = 0;
    ASSERT_TRUE(PngSize(sheet, &w, &h));
    // Four columns, two rows; 8-pixel gaps and a 20-pixel label strip.
    EXPECT_EQ(w, 8 + 4 * (160 + 8));
    EXPECT_EQ(h, 8 + 2 * (120 + 20 + 8));
}

TEST(QuorvelTool, PlaysAShortFileToTheEnd) {
    ScratchDir dir;
    const ToolRun run = RunTool("play " + FixturePath("h264_aac_320x240_2s.mp4"));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("played to the end"), std::string::npos) << run.output;
}

TEST(QuorvelTool, PlayNamesAFileItCannotOpen) {
    ScratchDir dir;
    const std::string garbage = dir.Write("garbage.mp4", std::string(4096, 'x'));
    for (const std::string &path : {std::string("/nonexistent/clip.mp4"), garbage}) {
        const ToolRun run = RunTool("play " + path);
        EXPECT_NE(run.exit_code, 0) << path;
        EXPECT_NE(run.output.find(path), std::string::npos) << run.output;
    }
}

TEST(QuorvelTool, PlayRefusesAnAudioTrackThatIsNoAudioStream) {
    const std::string file = FixturePath("h264_aac_320x240_2s.mp4");  // video 0, audio 1
    struct Case {
        int track;
        int exitCode;
    };
    for (const Case c : {Case{0, 2}, Case{3, 2}, Case{1, 0}}) {
        const ToolRun run = RunTool("play " + file + " --audio-track " + std::to_string(c.track));
        EXPECT_EQ(run.exit_code, c.exitCode) << c.track << ": " << run.output;
        const std::string refusal = "--audio-track " + std::to_string(c.track) + " names no audio stream";
        EXPECT_EQ(run.output.find(refusal) != std::string::npos, c.exitCode == 2) << run.output;
        if (c.exitCode == 2) {
            EXPECT_NE(run.output.find("(audio streams: 1)"), std::string::npos) << run.output;
        }
    }
}

TEST(QuorvelTool, InfoShowsTheRotationInTextAndJson) {
    struct Case {
        const char *fixture;
        int rotation;
    };
    for (const Case c : {Case{"ms_matrix_rot90.mp4", 90}, Case{"h264_aac_320x240_2s.mp4", 0}}) {
        const ToolRun text = RunTool("info " + FixturePath(c.fixture));
        ASSERT_EQ(text.exit_code, 0) << text.output;
        EXPECT_NE(text.output.find("Rotation: " + std::to_string(c.rotation) + " degrees clockwise"),
                  std::string::npos)
            << text.output;
        ScratchDir dir;
        const std::string json = dir.File("info.json");
        ASSERT_EQ(RunTool("info --json " + FixturePath(c.fixture) + " > " + json).exit_code, 0);
        const std::string check = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                  "assert d[\"video\"][\"rotation\"] == " +
                                  std::to_string(c.rotation) + ", d' " + json;
        EXPECT_EQ(std::system(check.c_str()), 0) << c.fixture;
    }
}

TEST(QuorvelTool, HelpSaysSubtitlesAreDrawn) {
    const ToolRun run = RunTool("--help");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.output.find("--subtitle-track N for a stream of the source) are\ndrawn on the picture"),
              std::string::npos)
        << run.output;
}

TEST(QuorvelTool, PlayDrawsAChosenSubtitleStreamAndRefusesOneThatIsNone) {
    struct Case {
        const char *fixture;
        int track;
        int exit_code;
    };
    const Case cases[] = {
        {"dark_mov_text_480x270_6s.mp4", 1, 0},
        {"dark_mov_text_480x270_6s.mp4", 0, 2},   // the video stream
        {"h264_aac_320x240_2s.mp4", 1, 2},
    };
    for (const Case &c : cases) {
        const ToolRun run = RunTool("play " + FixturePath(c.fixture) + " --subtitle-track " + std::to_string(c.track));
        EXPECT_EQ(run.exit_code, c.exit_code) << c.fixture << " " << c.track << "\n" << run.output;
        if (c.exit_code == 2) {
            EXPECT_NE(run.output.find("names no subtitle stream"), std::string::npos) << run.output;
        }
    }
}

// Runs the tool with DISPLAY unset, as on a server or over ssh without X.
ToolRun RunToolWithoutDisplay(const std::string &arguments) {
    const char *display = std::getenv("DISPLAY");
    const std::string saved = display != nullptr ? display : "";
    unsetenv("DISPLAY");
    const ToolRun run = RunTool(arguments);
    if (display != nullptr) {
        setenv("DISPLAY", saved.c_str(), 1);
    }
    return run;
}

TEST(QuorvelTool, InfoListsTheTracksWithoutAnXDisplay) {
    ScratchDir dir;
    const std::string cues = dir.Write("cues.srt", "1\n00:00:00,000 --> 00:00:00,800\nHello\n");
    const std::string file = dir.File("tracks.mkv");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc2=size=160x90:rate=25:duration=1 -f lavfi -i sine=frequency=440:duration=1 "
                          "-i " + cues + " -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                          "-c:a aac -b:a 64k -c:s srt -metadata:s:a:0 language=fra -metadata:s:s:0 language=eng " + file));

    const ToolRun text = RunToolWithoutDisplay("info " + file);
    ASSERT_EQ(text.exit_code, 0) << text.output;
    EXPECT_EQ(text.output.find("X display"), std::string::npos) << text.output;
    for (const char *line : {"  #0 video    h264 160x90 25.000 fps\n", "  #1 audio    aac 44100 Hz 1 ch [fra]\n",
                             "  #2 subtitle srt [eng]\n"}) {
        EXPECT_NE(text.output.find(line), std::string::npos) << line << "\n" << text.output;
    }

    const std::string json = dir.File("info.json");
    ASSERT_EQ(RunToolWithoutDisplay("info --json " + file + " > " + json).exit_code, 0);
    const std::string check =
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); t=d[\"tracks\"]; "
        "assert [(x[\"stream\"], x[\"codec\"], x[\"width\"], x[\"height\"]) for x in t[\"video\"]] == [(0, \"h264\", 160, 90)], t; "
        "assert [(x[\"stream\"], x[\"sample_rate\"], x[\"language\"]) for x in t[\"audio\"]] == [(1, 44100, \"fra\")], t; "
        "assert [(x[\"stream\"], x[\"codec\"], x[\"language\"]) for x in t[\"subtitle\"]] == [(2, \"srt\", \"eng\")], t' " +
        json;
    EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST(QuorvelTool, PlayRefusesASubtitleFileItCannotUse) {
    ScratchDir dir;
    const std::string cue = "1\n00:00:00,200 --> 00:00:01,500\nHello\n";
    std::string binary = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 2000; ++i) {
        binary.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    }
    struct Case {
        const char *what;
        std::string path;
        int exit_code;
    };
    const Case cases[] = {
        {"missing file", dir.File("missing.srt"), 2},
        {"a folder", dir.path() + "/", 2},
        {"no subtitle kind", dir.Write("cues.txt", cue), 2},
        {"text that is no SRT", dir.Write("notes.srt", "These are no subtitles.\nJust some lines of text.\n"), 2},
        {"binary named ASS", dir.Write("picture.ass", binary), 2},
        {"an SRT file", dir.Write("cues.srt", cue), 0},
    };
    const std::string clip = FixturePath("h264_aac_320x240_2s.mp4");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = RunTool("play " + clip + " --subtitle " + c.path);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
        if (c.exit_code == 2) {
            EXPECT_NE(run.output.find("quorvel play: --subtitle '" + c.path + "'"), std::string::npos) << run.output;
            EXPECT_EQ(run.output.find("played to the end"), std::string::npos) << run.output;
        } else {
            EXPECT_NE(run.output.find("played to the end"), std::string::npos) << run.output;
        }
    }
}

int IgnoreXErrors(Display *, XErrorEvent *) { return 0; }

// The size of the viewable top-level window of that name; false while there
// is none.
bool TopLevelWindowSize(Display *display, const std::string &name, Window *found, int *width, int *height) {
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
        return false;
    }
    bool seen = false;
    for (unsigned i = 0; i < count && !seen; ++i) {
        char *title = nullptr;
        XWindowAttributes attributes{};
        if (XFetchName(display, children[i], &title) != 0 && title != nullptr) {
            seen = name == title && XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                   attributes.map_state == IsViewable;
            XFree(title);
        }
        if (seen) {
            *found = children[i];
            *width = attributes.width;
            *height = attributes.height;
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return seen;
}

// Asks the window to close, as a window manager's close button does.
void CloseWindow(Display *display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// The window's pixel at (x, y) as 0xRRGGBB; 0 when it cannot be read.
uint32_t WindowPixel(Display *display, Window window, int x, int y) {
    XImage *image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return 0;
    }
    const auto pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFFu;
    XDestroyImage(image);
    return pixel;
}

// A source without video shows its cover by default; --visual chooses the
// spectrum bars or nothing, and a name it does not know is refused.
TEST(QuorvelTool, PlayShowsTheCoverOrTheBarsOfASourceWithoutVideo) {
    ScratchDir dir;
    const std::string png = dir.File("cover.png");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i color=red:s=160x180 -f lavfi -i color=blue:s=160x180 "
                          "-filter_complex hstack -frames:v 1 " + png));
    const std::string song = dir.File("song.mp3");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=30 -i " + png +
                          " -map 0 -map 1 -ac 2 -c:a libmp3lame -c:v png -disposition:v attached_pic "
                          "-id3v2_version 3 " + song));
    const ToolRun refused = RunTool("play " + song + " --visual pictures");
    EXPECT_EQ(refused.exit_code, 2) << refused.output;
    EXPECT_NE(refused.output.find("--visual takes none, cover or spectrum"), std::string::npos) << refused.output;

    Display *display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XErrorHandler previous = XSetErrorHandler(IgnoreXErrors);
    enum class Shown { kCover, kBars, kBlack };
    struct Case {
        const char *options;
        Shown shown;
    };
    const Case cases[] = {{"", Shown::kCover}, {"--visual cover", Shown::kCover},
                          {"--visual spectrum", Shown::kBars}, {"--visual none", Shown::kBlack}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ToolRun run;
        std::thread tool([&] { run = RunTool("play " + song + " " + c.options); });
        Window window = 0;
        int width = 0;
        int height = 0;
        int black_views = 0;  // in a row: a window showing nothing goes on showing nothing
        auto showing = [&] {
            if (!TopLevelWindowSize(display, "song.mp3", &window, &width, &height) || width < 8 || height < 8) {
                return false;
            }
            const uint32_t left = WindowPixel(display, window, width / 2 - width / 8, height / 2);
            const uint32_t right = WindowPixel(display, window, width / 2 + width / 8, height / 2);
            bool green_below = false;
            for (int x = 0; x < width; x += 2) {
                const uint32_t p = WindowPixel(display, window, x, height - 2);
                green_below = green_below || (((p >> 8) & 0xFF) > 150 && (p >> 16) < 100);
            }
            switch (c.shown) {
                case Shown::kCover:
                    return (left >> 16) > 200 && (left & 0xFFFFu) < 0x4040u && (right & 0xFFu) > 200 &&
                           (right >> 16) < 60;
                case Shown::kBars:
                    return green_below;
                case Shown::kBlack:
                    black_views = left == 0 && right == 0 && !green_below ? black_views + 1 : 0;
                    return black_views >= 50;
            }
            return false;
        };
        const bool shown = WaitFor(showing, 60.0);
        if (window != 0) {
            CloseWindow(display, window);
        }
        tool.join();
        EXPECT_TRUE(shown) << run.output;
        EXPECT_EQ(run.exit_code, 0) << run.output;
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
}

// The play window has the shape of the picture as shown: turned by the
// stream's rotation and by --angle, widened by the sample aspect ratio, and
// shrunk to fit inside 90 % of the screen.
TEST(QuorvelTool, PlayWindowTakesTheShapeOfTheShownPicture) {
    Display *display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XErrorHandler previous = XSetErrorHandler(IgnoreXErrors);
    const int screenWidth = DisplayWidth(display, DefaultScreen(display));
    const int screenHeight = DisplayHeight(display, DefaultScreen(display));
    // The largest size of that shape inside 90 % of the screen.
    auto fitted = [&](double w, double h, int *width, int *height) {
        const double scale = std::min({1.0, 0.9 * screenWidth / w, 0.9 * screenHeight / h});
        *width = static_cast<int>(std::lround(w * scale));
        *height = static_cast<int>(std::lround(h * scale));
    };

    ScratchDir dir;
    auto make = [&dir](const std::string &name, const std::string &source, const std::string &filters, int rotate) {
        const std::string plain = dir.File("plain-" + name);
        const bool made = RunFfmpeg("-f lavfi -i " + source + ":rate=5:duration=20 " + filters +
                                    " -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + plain);
        if (!made || rotate == 0) {
            return made && std::rename(plain.c_str(), dir.File(name).c_str()) == 0;
        }
        // The CLI stores "rotate" as a display matrix only when copying.
        return RunFfmpeg("-i " + plain + " -c copy -metadata:s:v:0 rotate=" + std::to_string(rotate) + " " +
                         dir.File(name));
    };
    struct Case {
        const char *name;
        std::string source;
        std::string filters;
        int rotate;            // display matrix, as "rotate" in the CLI (270: a portrait phone video)
        std::string options;
        double width, height;  // the picture as shown, before fitting
    };
    const Case cases[] = {
        {"landscape.mp4", "testsrc2=size=320x180", "", 0, "", 320, 180},
        {"phone.mp4", "testsrc2=size=320x180", "", 270, "", 180, 320},
        {"turned.mp4", "testsrc2=size=320x180", "", 0, "--angle 90", 180, 320},
        {"phone-turned-back.mp4", "testsrc2=size=320x180", "", 270, "--angle 270", 320, 180},
        {"anamorphic.mp4", "testsrc2=size=320x240", "-vf setsar=4/3", 0, "", 240.0 * 16 / 9, 240},
        {"big-phone.mp4", "color=c=blue:size=1920x1080", "", 270, "", 1080, 1920},
        {"big.mp4", "color=c=blue:size=2400x1000", "", 0, "", 2400, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(make(c.name, c.source, c.filters, c.rotate));
        ToolRun run;
        std::thread tool([&] { run = RunTool("play " + dir.File(c.name) + " " + c.options); });
        Window window = 0;
        int width = 0;
        int height = 0;
        const bool shown = WaitFor([&] { return TopLevelWindowSize(display, c.name, &window, &width, &height); }, 60.0);
        if (shown) {
            CloseWindow(display, window);
        }
        tool.join();
        ASSERT_TRUE(shown) << run.output;
        EXPECT_EQ(run.exit_code, 0) << run.output;
        int expectedWidth = 0;
        int expectedHeight = 0;
        fitted(c.width, c.height, &expectedWidth, &expectedHeight);
        EXPECT_NEAR(width, expectedWidth, 1) << width << "x" << height;
        EXPECT_NEAR(height, expectedHeight, 1) << width << "x" << height;
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
}

// Presses a key in the window, as the X server sends it to the window's client.
void PressKey(Display *display, Window window, KeySym key) {
    XEvent event{};
    event.xkey.type = KeyPress;
    event.xkey.display = display;
    event.xkey.window = window;
    event.xkey.root = DefaultRootWindow(display);
    event.xkey.same_screen = True;
    event.xkey.keycode = XKeysymToKeycode(display, key);
    XSendEvent(display, window, True, KeyPressMask, &event);
    XFlush(display);
}

std::string FileText(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// info lists the chapters of a file with three: starts, ends and titles, in
// text and in JSON.
TEST(QuorvelTool, InfoListsTheChapters) {
    const std::string file = FixturePath("numbered_chapters_6s.mkv");
    const ToolRun text = RunToolWithoutDisplay("info " + file);
    ASSERT_EQ(text.exit_code, 0) << text.output;
    for (const char *line : {"  chapter 1 0:00.000 - 0:02.000 \"Opening\"\n",
                             "  chapter 2 0:02.000 - 0:04.000 \"Straße – zwei\"\n", "  chapter 3 0:04.000 - 0:06.000\n"}) {
        EXPECT_NE(text.output.find(line), std::string::npos) << line << "\n" << text.output;
    }
    ScratchDir dir;
    const std::string json = dir.File("info.json");
    ASSERT_EQ(RunToolWithoutDisplay("info --json " + file + " > " + json).exit_code, 0);
    const std::string check =
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); c=d[\"chapters\"]; "
        "assert [(x[\"start_us\"], x[\"end_us\"], x[\"title\"]) for x in c] == "
        "[(0, 2000000, \"Opening\"), (2000000, 4000000, \"Stra\\u00dfe \\u2013 zwei\"), (4000000, 6000000, \"\")], c' " +
        json;
    EXPECT_EQ(std::system(check.c_str()), 0);
    const std::string plain = dir.File("plain.json");
    ASSERT_EQ(RunToolWithoutDisplay("info --json " + FixturePath("h264_aac_320x240_2s.mp4") + " > " + plain).exit_code, 0);
    const std::string none = "python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))[\"chapters\"] == []' " + plain;
    EXPECT_EQ(std::system(none.c_str()), 0);
}

// Runs `quorvel play FILE OPTIONS` on a paused start, waits until the tool
// said so, presses the keys one after another and quits; what the tool
// said on its terminal.
std::string PlayPausedWithKeys(Display *display, const std::string &file, const std::string &options,
                               const std::vector<KeySym> &keys, const std::string &output, ToolRun *run) {
    std::thread tool([&] { *run = RunTool("play " + file + " " + options + " > " + output + " 2>&1"); });
    const std::string title = std::filesystem::path(file).filename().string();
    Window window = 0;
    int width = 0;
    int height = 0;
    const bool paused = WaitFor(
        [&] {
            return TopLevelWindowSize(display, title.c_str(), &window, &width, &height) &&
                   FileText(output).find("paused at ") != std::string::npos;
        },
        60.0);
    if (paused) {
        for (KeySym key : keys) {
            PressKey(display, window, key);
        }
        PressKey(display, window, XK_q);
    } else if (window != 0) {
        CloseWindow(display, window);
    }
    tool.join();
    const std::string said = FileText(output);
    EXPECT_TRUE(paused) << said;
    return said;
}

// PageUp goes to the next chapter's start, PageDown to the current one's
// when the play time is 1 s or more into it, else to the previous one's.
// The tool starts paused at each case's time, so the time stands still.
TEST(QuorvelTool, PlayKeysGoToTheNextAndThePreviousChapter) {
    Display *display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XErrorHandler previous = XSetErrorHandler(IgnoreXErrors);
    ScratchDir dir;
    struct Case {
        const char *options;
        KeySym key;
        const char *said;  // the chapter line, or null when the key goes nowhere
    };
    const Case cases[] = {
        {"--paused", XK_Page_Up, "chapter 2/3: Straße – zwei"},
        {"--paused --start 1.5", XK_Page_Down, "chapter 1/3: Opening"},
        {"--paused --start 3.5", XK_Page_Down, "chapter 2/3: Straße – zwei"},
        {"--paused --start 4.5", XK_Page_Up, nullptr},  // no chapter after
    };
    const std::string file = FixturePath("numbered_chapters_6s.mkv");
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ToolRun run;
        const std::string said =
            PlayPausedWithKeys(display, file, c.options, {c.key}, dir.File("play-" + std::to_string(++index) + ".txt"), &run);
        EXPECT_EQ(run.exit_code, 0) << said;
        if (c.said != nullptr) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        EXPECT_EQ(said.find("chapter "), c.said != nullptr ? said.find(c.said) : std::string::npos) << said;
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
}

// While paused, . and , step one picture forward and back, and the tool says
// each picture's time; the paused start shows the picture at --start exactly.
TEST(QuorvelTool, PlayKeysStepPicturesWhilePaused) {
    Display *display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XErrorHandler previous = XSetErrorHandler(IgnoreXErrors);
    ScratchDir dir;
    // A copy of its own: its window's title is not the chapter test's, which
    // finds its window by that title while running beside this one.
    const std::string file = dir.File("numbered_steps.mkv");
    std::filesystem::copy_file(FixturePath("numbered_chapters_6s.mkv"), file);
    ToolRun run;
    const std::string said = PlayPausedWithKeys(display, file, "--paused --start 2",
                                                {XK_period, XK_period, XK_comma, XK_comma, XK_comma}, dir.File("step.txt"), &run);
    EXPECT_EQ(run.exit_code, 0) << said;
    size_t at = said.find("paused at 0:02.000");  // the time asked for
    ASSERT_NE(at, std::string::npos) << said;
    for (const char *time : {"0:02.040", "0:02.080", "0:02.040", "0:02.000", "0:01.960"}) {
        at = said.find(std::string("picture at ") + time, at);
        ASSERT_NE(at, std::string::npos) << time << "\n" << said;
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
}

}  // namespace
