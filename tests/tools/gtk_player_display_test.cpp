// The GTK example player driven as a user drives it: synthetic clicks and a
// drag (xdotool) on its real window, the screen read back by pixels.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// The player as a child process with its report lines read from a pipe.
class PlayerProcess {
public:
    PlayerProcess(const std::string &program, const std::string &file) {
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
            // Away from the screen's top left corner, where the other display
            // tests make their windows.
            execl(program.c_str(), program.c_str(), "--report", "--at", "1240,560", file.c_str(),
                  static_cast<char *>(nullptr));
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

TEST(GtkPlayer, ShowsTheVideoPausesPlaysAndSeeksFromItsControls) {
    const std::string program = (fs::path(QUORVEL_TOOL_PATH).parent_path() / "gtk_player").string();
    ASSERT_TRUE(fs::exists(program)) << "the GTK player is built whenever GTK 3's development files are present";
    ASSERT_EQ(std::system("command -v xdotool > /dev/null"), 0) << "xdotool is not installed";
    Watchdog watchdog(120, "GTK player run");

    ScratchDir dir;
    // A minute red, then twenty seconds blue: blue shows only after a seek.
    const std::string clip = dir.File("red_then_blue.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i color=c=red:size=320x240:rate=25:duration=60 -f lavfi -i "
                          "color=c=blue:size=320x240:rate=25:duration=20 -filter_complex concat=n=2:v=1 "
                          "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 " + clip));
    Screen screen;
    ASSERT_TRUE(screen.ok());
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
}

}  // namespace
