// The example players (GTK in C, GTK in Python, Qt) driven as a user drives
// them: synthetic clicks and a drag (xdotool) on their real windows, a file
// dropped on one as a file manager drops one (XDND messages), the screen read
// back by pixels. Each player prints the same report lines (--report).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/wait_for.h"
#include "support/watchdog.h"

namespace {

namespace fs = std::filesystem;

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    int CenterX() const { return x + width / 2; }
    int CenterY() const { return y + height / 2; }
};

// One example player: its command before the options, and what its
// environment needs besides the test's own.
struct ExamplePlayer {
    std::string name;
    std::vector<std::string> command;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string missing;  // why it cannot run in this build, else empty
};

void PrintTo(const ExamplePlayer &player, std::ostream *out) { *out << player.name; }

std::string ToolDir() { return fs::path(QUORVEL_TOOL_PATH).parent_path().string(); }

std::vector<ExamplePlayer> ExamplePlayers() {
    std::vector<ExamplePlayer> players;
    players.push_back({"gtk_c", {ToolDir() + "/gtk_player"}, {}, ""});
#ifdef QUORVEL_PYTHON
    players.push_back({"gtk_python",
                       {QUORVEL_PYTHON, std::string(QUORVEL_SOURCE_DIR) + "/examples/python/gtk_player.py"},
                       {{"QUORVEL_LIBRARY", QUORVEL_LIBRARY_PATH},
                        {"PYTHONPATH", std::string(QUORVEL_SOURCE_DIR) + "/python"},
                        {"PYTHONDONTWRITEBYTECODE", "1"}},
                       ""});
#else
    players.push_back({"gtk_python", {}, {}, "the Python host runs in plain builds (no sanitizer runtime in it)"});
#endif
    players.push_back({"qt", {ToolDir() + "/qt_player"}, {}, ""});
    return players;
}

// The player as a child process with its report lines read from a pipe.
class PlayerProcess {
public:
    // `at`: where the window's top left corner goes, X,Y.
    PlayerProcess(const ExamplePlayer &program, const std::string &file, const std::string &at = "1240,560") {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            // GTK's own allocations left at exit are not the library's; the
            // in-process suites check the library's.
            std::string asan = "detect_leaks=0";
            if (const char *given = std::getenv("ASAN_OPTIONS")) {
                asan = std::string(given) + ":" + asan;
            }
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
            // Under ThreadSanitizer: GTK, GLib and fontconfig are not
            // instrumented, and their own locking is invisible to it; the
            // accesses they make are left out, the player's and the
            // library's are checked.
            if (const char *given = std::getenv("TSAN_OPTIONS")) {
                setenv("TSAN_OPTIONS", (std::string(given) + ":ignore_noninstrumented_modules=1").c_str(), 1);
            }
            setenv("GTK_THEME", "Adwaita", 1);
            for (const auto &[name, value] : program.environment) {
                setenv(name.c_str(), value.c_str(), 1);
            }
            // Away from the screen's top left corner, where the other display
            // tests make their windows.
            std::vector<std::string> arguments = program.command;
            for (const std::string &option : {std::string("--report"), std::string("--at"), at, file}) {
                arguments.push_back(option);
            }
            std::vector<char *> argv;
            for (std::string &argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~PlayerProcess() {
        if (pid_ > 0) {
            // SIGTERM closes the window and the player; SIGKILL when that
            // does not end it.
            kill(pid_, SIGTERM);
            int status = 0;
            const bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20);
            if (!ended) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            EXPECT_TRUE(ended) << "the player did not end on SIGTERM";
            EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    bool ok() const { return pid_ > 0 && out_ >= 0; }

    // Reads what the player has written; true when it holds `text` at or
    // after offset `from`.
    bool Saw(const std::string &text, size_t from = 0) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(out_, buffer, sizeof buffer)) > 0) {
            output_.append(buffer, static_cast<size_t>(n));
        }
        return output_.find(text, from) != std::string::npos;
    }
    // The offset of the end of what has been read so far.
    size_t Mark() {
        Saw("");
        return output_.size();
    }
    const std::string &output() const { return output_; }

    // "NAME X Y W H" from the report.
    bool Layout(const std::string &name, Box *box) {
        Saw("");
        std::istringstream lines(output_);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string word;
            if (words >> word && word == name && words >> box->x >> box->y >> box->width >> box->height) {
                return true;
            }
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

class Screen {
public:
    Screen() : display_(XOpenDisplay(nullptr)) {}
    ~Screen() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    bool ok() const { return display_ != nullptr; }
    // The screen's pixels in a box as 0xRRGGBB.
    std::vector<uint32_t> Capture(const Box &box) {
        std::vector<uint32_t> pixels;
        XImage *image = XGetImage(display_, DefaultRootWindow(display_), box.x, box.y, box.width, box.height,
                                  AllPlanes, ZPixmap);
        if (image == nullptr) {
            return pixels;
        }
        for (int y = 0; y < box.height; ++y) {
            for (int x = 0; x < box.width; ++x) {
                pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFu);
            }
        }
        XDestroyImage(image);
        return pixels;
    }
    // The colour of a box's centre region: 'R', 'B' or '?'.
    char Colour(const Box &box) {
        const Box centre{box.CenterX() - 8, box.CenterY() - 8, 16, 16};
        const std::vector<uint32_t> pixels = Capture(centre);
        if (pixels.empty()) {
            return '?';
        }
        char colour = 0;
        for (uint32_t p : pixels) {
            const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            const char c = (r > 200 && g < 60 && b < 60) ? 'R' : (b > 200 && r < 60 && g < 60) ? 'B' : '?';
            if (colour == 0) {
                colour = c;
            } else if (c != colour) {
                return '?';
            }
        }
        return colour;
    }

private:
    Display *display_;
};

bool Xdotool(const std::string &arguments) { return std::system(("xdotool " + arguments).c_str()) == 0; }

// Watches the requests that clients send the window manager through the
// root window. Under Xvfb no window manager answers them, so a full-screen
// request shows only as its message.
class WindowManagerRequests {
public:
    WindowManagerRequests() : display_(XOpenDisplay(nullptr)) {
        if (display_ != nullptr) {
            // GTK sends its requests to the root window's substructure
            // listeners, Qt to its structure listeners.
            XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask | StructureNotifyMask);
            XSync(display_, False);
        }
    }
    ~WindowManagerRequests() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    bool ok() const { return display_ != nullptr; }
    // True once a client has asked to add (1) or remove (0) the full-screen
    // state of a window.
    bool SawFullScreen(long action) {
        const Atom state = XInternAtom(display_, "_NET_WM_STATE", False);
        const Atom fullscreen = XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == state && event.xclient.format == 32 &&
                (event.xclient.data.l[1] == static_cast<long>(fullscreen) ||
                 event.xclient.data.l[2] == static_cast<long>(fullscreen))) {
                seen_.push_back(event.xclient.data.l[0]);
            }
        }
        for (long seen : seen_) {
            if (seen == action) {
                return true;
            }
        }
        return false;
    }

private:
    Display *display_;
    std::vector<long> seen_;
};

// Drops a file onto a window as a file manager does, by the XDND protocol:
// the source's own window owns the drag selection and hands out the file's
// URI as text/uri-list when the target asks for it.
class XdndSource {
public:
    XdndSource() : display_(XOpenDisplay(nullptr)) {
        if (display_ != nullptr) {
            source_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        }
    }
    ~XdndSource() {
        if (display_ != nullptr) {
            XDestroyWindow(display_, source_);
            XCloseDisplay(display_);
        }
    }
    bool ok() const { return display_ != nullptr; }

    // The top-level window that holds `child`.
    Window TopLevel(Window child) {
        Window window = child;
        for (;;) {
            Window root = 0;
            Window parent = 0;
            Window *children = nullptr;
            unsigned count = 0;
            if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) {
                return 0;
            }
            if (children != nullptr) {
                XFree(children);
            }
            if (parent == root || parent == 0) {
                return window;
            }
            window = parent;
        }
    }

    // Drags `uri` to (x, y) on the screen over `target` and drops it there.
    // True when the target accepted the drop and said it has finished.
    bool Drop(Window target, int x, int y, const std::string &uri) {
        const Atom uriList = Intern("text/uri-list");
        const Atom selection = Intern("XdndSelection");
        XSetSelectionOwner(display_, selection, source_, CurrentTime);
        Send(target, "XdndEnter", {static_cast<long>(source_), 5L << 24, static_cast<long>(uriList), 0, 0});
        Send(target, "XdndPosition", {static_cast<long>(source_), 0, (static_cast<long>(x) << 16) | y, CurrentTime,
                                      static_cast<long>(Intern("XdndActionCopy"))});
        long status = -1;
        bool finished = false;
        bool dropped = false;
        return WaitFor(
            [&] {
                while (XPending(display_) > 0) {
                    XEvent event;
                    XNextEvent(display_, &event);
                    if (event.type == SelectionRequest && event.xselectionrequest.selection == selection) {
                        Answer(event.xselectionrequest, uriList, uri + "\r\n");
                    } else if (event.type == ClientMessage && event.xclient.message_type == Intern("XdndStatus")) {
                        status = event.xclient.data.l[1] & 1;
                    } else if (event.type == ClientMessage && event.xclient.message_type == Intern("XdndFinished")) {
                        finished = (event.xclient.data.l[1] & 1) != 0;
                        return true;
                    }
                }
                if (status == 1 && !dropped) {
                    Send(target, "XdndDrop", {static_cast<long>(source_), 0, CurrentTime, 0, 0});
                    dropped = true;
                }
                return false;
            },
            10) && finished;
    }

private:
    Atom Intern(const char *name) { return XInternAtom(display_, name, False); }

    void Send(Window target, const char *type, const std::vector<long> &data) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = Intern(type);
        event.xclient.format = 32;
        for (size_t i = 0; i < 5 && i < data.size(); ++i) {
            event.xclient.data.l[i] = data[i];
        }
        XSendEvent(display_, target, False, NoEventMask, &event);
        XFlush(display_);
    }

    void Answer(const XSelectionRequestEvent &request, Atom uriList, const std::string &text) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        if (request.target == uriList && request.property != None) {
            XChangeProperty(display_, request.requestor, request.property, uriList, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
            reply.xselection.property = request.property;
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
    }

    Display *display_;
    Window source_ = 0;
};

// The players' windows lie at the same places of the screen and the
// pointer is shared: the tests of this program, which ctest may start side
// by side, take turns through a lock file of the X display.
class ScreenTurn {
public:
    ScreenTurn() {
        std::string name = "/tmp/quorvel-example-players";
        for (const char *c = std::getenv("DISPLAY"); c != nullptr && *c != 0; ++c) {
            name.push_back(std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_');
        }
        fd_ = open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~ScreenTurn() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

private:
    int fd_ = -1;
};

class ExamplePlayerTest : public ::testing::TestWithParam<ExamplePlayer> {
protected:
    void SetUp() override {
        if (!GetParam().missing.empty()) {
            GTEST_SKIP() << GetParam().missing;
        }
        turn_ = std::make_unique<ScreenTurn>();
        ASSERT_TRUE(fs::exists(GetParam().command.back()))
            << GetParam().command.back()
            << ": the GTK and Qt players are built whenever GTK 3's and Qt 5's development files are present";
    }
    // Ends after the player process of the test body has ended.
    void TearDown() override { turn_.reset(); }

private:
    std::unique_ptr<ScreenTurn> turn_;
};

// A file dropped onto the window is played: a red clip whose name needs
// escaping in its URI, dropped on a player showing a blue one.
TEST_P(ExamplePlayerTest, PlaysAFileDroppedOntoItsWindow) {
    const ExamplePlayer &program = GetParam();
    Watchdog watchdog(120, "example player drop");
    ScratchDir dir;
    const std::string blue = dir.File("blue.mp4");
    const std::string red = dir.File("red clip #1.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i color=c=blue:size=320x240:rate=25:duration=20 -c:v libx264 -preset ultrafast "
                          "-pix_fmt yuv420p " + blue));
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i color=c=red:size=320x240:rate=25:duration=20 -c:v libx264 -preset ultrafast "
                          "-pix_fmt yuv420p \"" + red + "\""));
    Screen screen;
    XdndSource source;
    ASSERT_TRUE(screen.ok() && source.ok());
    // Beside the other test's window, which may be shown at the same time.
    PlayerProcess player(program, blue, "560,560");
    ASSERT_TRUE(player.ok());
    ASSERT_TRUE(WaitFor([&] { return player.Saw("volume "); }, 30)) << player.output();
    Box video;
    ASSERT_TRUE(player.Layout("video", &video)) << player.output();
    ASSERT_TRUE(WaitFor([&] { return screen.Colour(video) == 'B'; }, 20)) << player.output();
    const size_t at = player.output().find("window 0x");
    ASSERT_NE(at, std::string::npos);
    const Window top = source.TopLevel(static_cast<Window>(std::stoul(player.output().substr(at + 7), nullptr, 16)));
    ASSERT_NE(top, 0u);

    const size_t mark = player.Mark();
    // A file URI as file managers write it: bytes other than letters,
    // digits, "-._~/" percent-escaped.
    std::string dropped = "file://";
    for (unsigned char c : red) {
        if (std::isalnum(c) != 0 || std::strchr("-._~/", c) != nullptr) {
            dropped.push_back(static_cast<char>(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            dropped += escaped;
        }
    }
    EXPECT_TRUE(source.Drop(top, video.CenterX(), video.CenterY(), dropped)) << player.output();
    EXPECT_TRUE(WaitFor([&] { return player.Saw("status play: ok", mark); }, 10)) << player.output();
    EXPECT_TRUE(WaitFor([&] { return screen.Colour(video) == 'R'; }, 10)) << screen.Colour(video) << player.output();
}


TEST_P(ExamplePlayerTest, ShowsTheVideoPausesPlaysSeeksAndAsksForFullScreen) {
    const ExamplePlayer &program = GetParam();
    ASSERT_EQ(std::system("command -v xdotool > /dev/null"), 0) << "xdotool is not installed";
    Watchdog watchdog(120, "example player run");

    ScratchDir dir;
    // A minute red, then twenty seconds blue: blue shows only after a seek.
    const std::string clip = dir.File("red_then_blue.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i color=c=red:size=320x240:rate=25:duration=60 -f lavfi -i "
                          "color=c=blue:size=320x240:rate=25:duration=20 -filter_complex concat=n=2:v=1 "
                          "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 " + clip));
    Screen screen;
    ASSERT_TRUE(screen.ok());
    WindowManagerRequests requests;
    ASSERT_TRUE(requests.ok());
    PlayerProcess player(program, clip);
    ASSERT_TRUE(player.ok());

    ASSERT_TRUE(WaitFor([&] { return player.Saw("volume "); }, 30)) << player.output();
    Box video, play, seek;
    ASSERT_TRUE(player.Layout("video", &video) && player.Layout("play", &play) && player.Layout("seek", &seek))
        << player.output();
    ASSERT_TRUE(WaitFor([&] { return player.Saw("status status 1 (first picture)"); }, 20)) << player.output();
    // The video area shows the first half's picture.
    EXPECT_TRUE(WaitFor([&] { return screen.Colour(video) == 'R'; }, 10)) << screen.Colour(video);

    // Playing: the seek bar follows the play time.
    std::vector<uint32_t> bar = screen.Capture(seek);
    EXPECT_TRUE(WaitFor([&] { return screen.Capture(seek) != bar; }, 10));

    // Pause with a click on the button: the status line says so and the
    // bar stands still.
    size_t mark = player.Mark();
    ASSERT_TRUE(Xdotool("mousemove " + std::to_string(play.CenterX()) + " " + std::to_string(play.CenterY()) +
                        " click 1"));
    ASSERT_TRUE(WaitFor([&] { return player.Saw("status pause: ok, paused", mark); }, 10)) << player.output();
    bar = screen.Capture(seek);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(screen.Capture(seek), bar);

    // Play again: the bar moves on.
    mark = player.Mark();
    ASSERT_TRUE(Xdotool("click 1"));
    ASSERT_TRUE(WaitFor([&] { return player.Saw("status play: ok, playing", mark); }, 10)) << player.output();
    EXPECT_TRUE(WaitFor([&] { return screen.Capture(seek) != bar; }, 10));

    // Drag the seek bar's knob from near the start to 17/20 of the bar
    // (past the minute, short of the end): the blue picture shows.
    const int y = seek.CenterY();
    const int from = seek.x + seek.width / 20;
    const int to = seek.x + seek.width * 17 / 20;
    ASSERT_TRUE(Xdotool("mousemove " + std::to_string(from) + " " + std::to_string(y) + " mousedown 1 mousemove " +
                        std::to_string((from + to) / 2) + " " + std::to_string(y) + " mousemove " +
                        std::to_string(to) + " " + std::to_string(y) + " mouseup 1"));
    EXPECT_TRUE(WaitFor([&] { return screen.Colour(video) == 'B'; }, 10)) << screen.Colour(video) << player.output();
    EXPECT_EQ(player.output().find("seek failed"), std::string::npos) << player.output();

    // Two clicks on the picture further apart than a double-click's ask for
    // nothing; a double-click asks the window manager for full screen (here
    // in the same test: the pointer is shared, other pointer tests would
    // click in between).
    const std::string picture = std::to_string(video.CenterX()) + " " + std::to_string(video.CenterY());
    ASSERT_TRUE(Xdotool("mousemove " + picture + " click 1 sleep 0.6 click 1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(requests.SawFullScreen(1));
    ASSERT_TRUE(Xdotool("mousemove " + picture + " click --repeat 2 --delay 80 1"));
    EXPECT_TRUE(WaitFor([&] { return requests.SawFullScreen(1); }, 10)) << player.output();
}

INSTANTIATE_TEST_SUITE_P(Hosts, ExamplePlayerTest, ::testing::ValuesIn(ExamplePlayers()),
                         [](const ::testing::TestParamInfo<ExamplePlayer> &info) { return info.param.name; });

}  // namespace
