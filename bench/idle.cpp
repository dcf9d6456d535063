// The cost of an idle player: CPU seconds per second of a player showing a
// 1080p picture in a 960x540 window of the current X server while paused,
// and while stopped after a seek, measured in a child process of its own.
//
//   bench_idle [seconds]        (default 5 per state; needs DISPLAY)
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

#include "host_window.h"
#include "process_cpu.h"
#include "quorvel.h"
#include "result_line.h"

namespace {

// CPU seconds per second of the process over the span, after a second of
// settling.
double IdleCost(double seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (CpuSeconds() - before) / elapsed;
}

// Plays two seconds, pauses and measures, stops, seeks and measures; writes
// "paused stopped" to the pipe.
int MeasurePlayer(const std::string &file, double seconds, int out) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    BenchHost host;
    if (const int failed = StartBenchHost(file, &host)) {
        return failed;
    }
    PlayerCtx *player = host.player;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (Quorvel_Pause(player) != 0) {
        return 4;
    }
    const double paused = IdleCost(seconds);
    if (Quorvel_Stop(player) != 0 || Quorvel_Seek(player, 1000000) != 0) {
        return 5;
    }
    const double stopped = IdleCost(seconds);
    EndBenchHost(&host);
    const std::string line = std::to_string(paused) + " " + std::to_string(stopped) + "\n";
    return write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 6;
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    if (getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "bench_idle needs an X server (DISPLAY)\n");
        return 2;
    }
    char dir[] = "/tmp/quorvel-idle-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 2;
    }
    const std::string file = std::string(dir) + "/1080p30.mp4";
    const std::string make = std::string(QUORVEL_FFMPEG_CLI) +
                             " -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=5"
                             " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5"
                             " -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 " + file;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make the input\n");
        return 2;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        return 2;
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
        _exit(MeasurePlayer(file, seconds, fds[1]));
    }
    close(fds[1]);
    char text[128] = {};
    const ssize_t got = read(fds[0], text, sizeof(text) - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::remove(file.c_str());
    rmdir(dir);
    double paused = 0.0;
    double stopped = 0.0;
    if (got <= 0 || std::sscanf(text, "%lf %lf", &paused, &stopped) != 2) {
        std::fprintf(stderr, "the player did not report (status %d)\n", status);
        return 1;
    }
    std::printf("idle 1080p picture in 960x540 on %s: paused %.4f, stopped %.4f CPU-s per s (limit 0.02)\n",
                getenv("DISPLAY"), paused, stopped);
    PrintResult("idle: paused CPU per s vs limit", paused, 0.02, "s", "<= 1.0");
    PrintResult("idle: stopped CPU per s vs limit", stopped, 0.02, "s", "<= 1.0");
    return 0;
}
