// Live latency: how far behind the server the picture on the screen is, for
// a 640x360 30 fps live RTSP stream (H.264 + AAC) from the loopback RTSP test
// server, played at the same time by the project (a 640x360 host window) and
// by `ffplay -fflags nobuffer` (a 640x360 window beside it), both reading the
// same shared stream.
//
//   bench_live [seconds]        (default 600; needs DISPLAY)
//
// The server burns a frame counter into the top band of each picture and
// logs the wall time (CLOCK_REALTIME) at which each counter's first packet
// left it. This program reads the band of both windows from the X server
// about every millisecond; the first time a window shows a new counter, the
// latency of that picture is the time seen less the counter's send time.
// Prints the median, the p95 and the largest latency of each player, and the
// median of its first and of its last minute (the growth over the run). The
// windows are raised every second: a window mapped over them would hide their
// pictures from the reads.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quorvel.h"
#include "result_line.h"
#include "run_program.h"
#include "support/rtsp_server.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 30;
const char *const kPeerTitle = "quorvel-live-peer";

int IgnoreXErrors(Display *, XErrorEvent *) { return 0; }

// The project in a process of its own, in the host window the parent made,
// until its standard input ends: bench_live --play URL WINDOW. Exit status 0
// when it was still playing then.
int PlayWithProject(const char *url, const char *window) {
    PlayerCtx *player = Quorvel_Create(static_cast<QuorvelWindow>(std::strtoul(window, nullptr, 0)));
    if (player == nullptr) {
        return 2;
    }
    if (Quorvel_OpenFile(player, url) != 0 || Quorvel_Play(player) != 0) {
        Quorvel_Close(player);
        return 3;
    }
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    const uint32_t status = Quorvel_GetStatus(player);
    Quorvel_Close(player);
    return status == QUORVEL_STATE_PLAYING ? 0 : 4;
}

// Starts the program with its output discarded; with `input`, its standard
// input is a pipe whose writing end is stored there.
pid_t Spawn(const std::vector<std::string> &arguments, int *input = nullptr) {
    std::vector<char *> argv = ArgvOf(arguments);
    int in[2] = {-1, -1};
    // Close-on-exec, so that no other child holds the writing end open.
    if (input != nullptr && pipe2(in, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (input != nullptr) {
            dup2(in[0], STDIN_FILENO);
            close(in[0]);
            close(in[1]);
        }
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            if (getenv("QUORVEL_BENCH_VERBOSE") == nullptr) {
                dup2(null, STDERR_FILENO);
            }
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (input != nullptr) {
        close(in[0]);
        *input = in[1];
    }
    return pid;
}

// Exit status of the child, waiting at most a few seconds before killing it.
int Reap(pid_t pid, bool terminate) {
    if (pid <= 0) {
        return -1;
    }
    if (terminate) {
        kill(pid, SIGTERM);
    }
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

Window FindWindowNamed(Display *display, Window under, const char *name) {
    char *title = nullptr;
    if (XFetchName(display, under, &title) != 0 && title != nullptr) {
        const bool match = std::strcmp(title, name) == 0;
        XFree(title);
        if (match) {
            return under;
        }
    }
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, under, &root, &parent, &children, &count) == 0) {
        return 0;
    }
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        found = FindWindowNamed(display, children[i], name);
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// One window being watched: the counters it showed, with the wall time each
// was first seen.
struct Watched {
    Window window = 0;
    int64_t last = -1;
    std::vector<std::pair<int64_t, int64_t>> seen;  // counter, wall microseconds
    std::vector<uint8_t> picture = std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight * 4, 0);
};

// Reads the rows of the code band that the counter reader looks at.
void Sample(Display *display, Watched *watched) {
    if (watched->window == 0) {
        return;
    }
    const int band = std::max(8, (kHeight / 8) & ~1);
    const int top = band / 2 - band / 4;
    const int rows = band / 2 + 1;
    XImage *image = XGetImage(display, watched->window, 0, top, kWidth, rows, AllPlanes, ZPixmap);
    const int64_t now = RtspServer::WallMicros();
    if (image == nullptr) {
        return;
    }
    if (image->bits_per_pixel == 32) {
        for (int y = 0; y < rows; ++y) {
            std::memcpy(&watched->picture[static_cast<size_t>(top + y) * kWidth * 4],
                        image->data + static_cast<size_t>(y) * image->bytes_per_line, kWidth * 4);
        }
    }
    XDestroyImage(image);
    const int64_t counter = ReadFrameCounter(watched->picture.data(), kWidth, kHeight, kWidth * 4);
    if (counter >= 0 && counter != watched->last) {
        watched->last = counter;
        watched->seen.emplace_back(counter, now);
    }
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    return values[index];
}

struct Latency {
    size_t pictures = 0;
    size_t first_count = 0;  // pictures in the first minute
    size_t last_count = 0;   // pictures in the last minute
    size_t unknown = 0;  // counters the server's log does not hold
    double median = 0.0;
    double p95 = 0.0;
    double largest = 0.0;
    double first_minute = 0.0;
    double last_minute = 0.0;
};

Latency Evaluate(const Watched &watched, const std::unordered_map<int64_t, int64_t> &sent, int64_t start_us,
                 int64_t end_us) {
    Latency result;
    std::vector<double> all, first, last;
    const int64_t minute = 60 * 1000000LL;
    for (const auto &[counter, at] : watched.seen) {
        const auto found = sent.find(counter);
        if (found == sent.end()) {
            ++result.unknown;
            continue;
        }
        const double ms = static_cast<double>(at - found->second) / 1000.0;
        all.push_back(ms);
        if (at < start_us + minute) {
            first.push_back(ms);
        }
        if (at >= end_us - minute) {
            last.push_back(ms);
        }
    }
    result.pictures = all.size();
    result.median = Percentile(all, 0.5);
    result.p95 = Percentile(all, 0.95);
    result.largest = all.empty() ? 0.0 : *std::max_element(all.begin(), all.end());
    result.first_count = first.size();
    result.last_count = last.size();
    result.first_minute = Percentile(first, 0.5);
    result.last_minute = Percentile(last, 0.5);
    return result;
}

void Print(const char *name, const Latency &l, double seconds) {
    std::printf("  %-8s %6zu pictures seen (%.1f/s), latency median %.1f ms, p95 %.1f ms, largest %.1f ms; "
                "first minute %.1f ms, last minute %.1f ms (growth %+.1f ms)%s\n",
                name, l.pictures, l.pictures / seconds, l.median, l.p95, l.largest, l.first_minute, l.last_minute,
                l.last_minute - l.first_minute,
                l.unknown > 0 ? (" ; " + std::to_string(l.unknown) + " counters not in the log").c_str() : "");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--play") == 0) {
        return PlayWithProject(argv[2], argv[3]);
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    if (getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "bench_live needs an X server (DISPLAY)\n");
        return 2;
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return 2;
    }
    RtspServerOptions options;
    options.width = kWidth;
    options.height = kHeight;
    options.fps = kFps;
    RtspServer server(options);
    if (!server.Start()) {
        std::fprintf(stderr, "bench_live: the RTSP server did not start (%s)\n", server.stderr_path().c_str());
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return 2;
    }
    XSetErrorHandler(IgnoreXErrors);
    const int screen = DefaultScreen(display);
    const Window host = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, kWidth, kHeight, 0,
                                            BlackPixel(display, screen), BlackPixel(display, screen));
    XMapWindow(display, host);
    XSync(display, False);

    const std::string url = server.LiveUrl();
    // ffplay plays a little longer than the measured span; the project until
    // its input is closed.
    const double played = seconds + 30.0;
    int projectInput = -1;
    const pid_t project = Spawn({self, "--play", url, std::to_string(static_cast<unsigned long>(host))}, &projectInput);
    const pid_t peer = Spawn({"ffplay", "-loglevel", "quiet", "-fflags", "nobuffer", "-window_title", kPeerTitle,
                              "-x", std::to_string(kWidth), "-y", std::to_string(kHeight), "-left",
                              std::to_string(kWidth + 20), "-top", "0", "-t", std::to_string(played), url});

    Watched ours;
    ours.window = host;
    Watched theirs;
    // Ten seconds for both to show pictures before the measured span.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < settle) {
        if (theirs.window == 0) {
            theirs.window = FindWindowNamed(display, RootWindow(display, screen), kPeerTitle);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (theirs.window == 0) {
        std::fprintf(stderr, "bench_live: the ffplay window was not found\n");
    }
    const int64_t start_us = RtspServer::WallMicros();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto nextRaise = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        // A window another client maps over these would hide their pictures
        // from the reads.
        if (std::chrono::steady_clock::now() >= nextRaise) {
            XRaiseWindow(display, ours.window);
            if (theirs.window != 0) {
                XRaiseWindow(display, theirs.window);
            }
            XFlush(display);
            nextRaise += std::chrono::seconds(1);
        }
        Sample(display, &ours);
        Sample(display, &theirs);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const int64_t end_us = RtspServer::WallMicros();
    close(projectInput);
    const int projectStatus = Reap(project, false);
    const int peerStatus = Reap(peer, true);
    std::unordered_map<int64_t, int64_t> sent;
    size_t sentInSpan = 0;
    for (const RtspSendTime &entry : server.SendTimes()) {
        sent.emplace(entry.counter, entry.wall_us);
        sentInSpan += entry.wall_us >= start_us && entry.wall_us < end_us ? 1 : 0;
    }
    server.Kill();
    XDestroyWindow(display, host);
    XCloseDisplay(display);

    const Latency a = Evaluate(ours, sent, start_us, end_us);
    const Latency b = Evaluate(theirs, sent, start_us, end_us);
    std::printf("live RTSP H.264 %dx%d %d fps from 127.0.0.1 (default transport), %.0f s, server to window\n", kWidth, kHeight,
                kFps, seconds);
    std::printf("  server   %6zu pictures sent in the span\n", sentInSpan);
    Print("project", a, seconds);
    Print("ffplay", b, seconds);
    if (projectStatus != 0) {
        std::printf("  the project's player ended with status %d\n", projectStatus);
    }
    if (a.first_count == 0 || a.last_count == 0 || b.first_count == 0 || b.last_count == 0) {
        std::printf("  no latency figure: a window showed no readable counter in the first or the last minute\n");
        return 1;
    }
    PrintResult("live: median latency server to window vs ffplay -fflags nobuffer", a.median, b.median, "ms",
                "<= 1.0");
    PrintResult("live: p95 latency server to window vs ffplay -fflags nobuffer", a.p95, b.p95, "ms", "<= 1.0");
    PrintResult("live: largest latency vs limit", a.largest, 500.0, "ms", "<= 1.0");
    PrintResult("live: median of the last minute vs the first", a.last_minute, a.first_minute, "ms", "<= 1.0");
    PrintResult("live: ffplay, median of the last minute vs the first", b.last_minute, b.first_minute, "ms", "-");
    (void)peerStatus;
    return projectStatus == 0 ? 0 : 1;
}
