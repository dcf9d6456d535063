// The cost of the visuals of a source without video: CPU seconds per second
// of a process playing an MP3 with a cover picture into a 960x540 window with
// visual mode 2 (the bars at the display's rate) and mode 1 (the cover, drawn
// once), against the same playback with mode 0 (no window drawing), each in a
// child process of its own, in the same run.
//
//   bench_visual [seconds]        (default 10 per mode; needs DISPLAY)
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "process_cpu.h"
#include "quorvel.h"
#include "result_line.h"

namespace {

// Plays the file with the mode, settles for a second and measures; writes
// the CPU seconds per second to the pipe.
int MeasureMode(const std::string &file, int32_t mode, double seconds, int out) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return 2;
    }
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 960, 540, 0,
                                              BlackPixel(display, screen), BlackPixel(display, screen));
    XMapWindow(display, window);
    XSync(display, False);
    PlayerCtx *player = Quorvel_Create(static_cast<QuorvelWindow>(window));
    if (player == nullptr || Quorvel_SetAudioVisual(player, mode) != 0 || Quorvel_OpenFile(player, file.c_str()) != 0 ||
        Quorvel_Play(player) != 0) {
        return 3;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cost = (CpuSeconds() - before) / elapsed;
    if (Quorvel_GetStatus(player) != QUORVEL_STATE_PLAYING) {
        return 4;
    }
    Quorvel_Close(player);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    const std::string line = std::to_string(cost) + "\n";
    return write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 6;
}

// The cost of one mode, measured in a child process; negative on failure.
double CostOfMode(const std::string &file, int32_t mode, double seconds) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1.0;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The library's diagnostics would only slow the terminal down.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        _exit(MeasureMode(file, mode, seconds, fds[1]));
    }
    close(fds[1]);
    char text[64] = {};
    const ssize_t got = read(fds[0], text, sizeof(text) - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double cost = -1.0;
    if (got <= 0 || std::sscanf(text, "%lf", &cost) != 1) {
        std::fprintf(stderr, "the player of mode %d did not report (status %d)\n", mode, status);
        return -1.0;
    }
    return cost;
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "bench_visual needs an X server (DISPLAY)\n");
        return 2;
    }
    char dir[] = "/tmp/quorvel-visual-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 2;
    }
    // Music-like sound: a chord whose notes come and go, so the bars move.
    const std::string file = std::string(dir) + "/music.mp3";
    const std::string cover = std::string(dir) + "/cover.png";
    const std::string make_cover = std::string(QUORVEL_FFMPEG_CLI) +
                                   " -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1000x1000 -frames:v 1 " +
                                   cover;
    const std::string make =
        std::string(QUORVEL_FFMPEG_CLI) + " -nostdin -loglevel error -y -f lavfi -i \"aevalsrc="
        "0.2*sin(2*PI*220*t)*lt(mod(t\\,1)\\,0.5)+0.2*sin(2*PI*1320*t)*lt(mod(t\\,0.7)\\,0.3)+"
        "0.1*sin(2*PI*5000*t)*lt(mod(t\\,0.3)\\,0.1):s=44100:d=" + std::to_string(static_cast<int>(seconds) + 10) +
        "\" -i " + cover + " -map 0 -map 1 -ac 2 -c:a libmp3lame -b:a 192k -c:v png -disposition:v attached_pic"
        " -id3v2_version 3 " + file;
    if (std::system(make_cover.c_str()) != 0 || std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make the input\n");
        return 2;
    }
    const double plain = CostOfMode(file, 0, seconds);
    const double bars = CostOfMode(file, 2, seconds);
    const double shown_cover = CostOfMode(file, 1, seconds);
    std::remove(file.c_str());
    std::remove(cover.c_str());
    rmdir(dir);
    if (plain < 0.0 || bars < 0.0 || shown_cover < 0.0) {
        return 1;
    }
    const double extra = bars - plain;
    std::printf("audio-only MP3 into 960x540 on %s: mode 0 %.4f, mode 2 (spectrum) %.4f, mode 1 (cover) %.4f "
                "CPU-s per s; the bars add %.4f (limit 0.05), the cover %.4f\n",
                getenv("DISPLAY"), plain, bars, shown_cover, extra, shown_cover - plain);
    PrintResult("visual: spectrum bars' added CPU per s vs limit", extra, 0.05, "s", "<= 1.0");
    PrintResult("visual: shown cover's added CPU per s vs bars' limit", shown_cover - plain, 0.05, "s", "~ 0");
    return 0;
}
