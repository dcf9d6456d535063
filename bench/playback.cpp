// Playback cost: CPU seconds per second of 1080p30 H.264 played into a 960x540
// window of the current X server, and the peak resident memory, for the
// project, ffplay and mpv on the same file. Each runs in a child process of
// its own, measured by the kernel's accounting of that child.
//
//   bench_playback [seconds]        (default 10; needs DISPLAY)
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
#include <vector>

#include "host_window.h"
#include "quorvel.h"
#include "result_line.h"

namespace {

// The defaults double as the failure result: zero figures and ok false are what callers get when a
// child could not be started or waited for.
struct Cost {
    double cpu_seconds = 0.0;
    long peak_rss_kb = 0;
    bool ok = false;
};

// Runs the function in a child process and returns the child's CPU time and
// peak memory.
template <typename Body>
Cost MeasureChild(Body body) {
    // The child gets its own copy of the process, so environment changes and redirected output
    // made in one run do not reach the next.
    const pid_t pid = fork();
    if (pid < 0) {
        return {};
    }
    if (pid == 0) {
        // Diagnostics of the players would only slow the terminal down.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        // The body's result becomes the exit status. _exit skips the exit handlers and the flush
        // of stdio buffers copied from the parent, which could otherwise print the parent's
        // pending text twice.
        _exit(body());
    }
    int status = 0;
    struct rusage usage {};
    // wait4 gives the usage of this one child, while getrusage(RUSAGE_CHILDREN) would add up the
    // CPU time of all earlier runs and keep their highest peak.
    if (wait4(pid, &status, 0, &usage) != pid) {
        return {};
    }
    Cost cost;
    // User and system time are added: 3 s + 1 s and 200000 us + 300000 us give 4.5 s.
    cost.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Linux reports ru_maxrss in KiB.
    cost.peak_rss_kb = usage.ru_maxrss;
    // A child killed by a signal or ending with a nonzero status keeps its figures but is marked
    // as not ok.
    cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return cost;
}

// Replaces the calling process and returns only if that fails, so it belongs in a forked child.
// The redirected output stays in place across the exec.
int RunCommand(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    return 127;
}

// The project: a host window of 960x540, played to its end; with a subtitle
// file, its lines drawn over the picture.
int PlayWithProject(const std::string &file, const std::string &subtitle = std::string()) {
    // SDL's disk driver writes the sound to a file, here /dev/null, so no audio device is needed.
    // ffplay is given the same setting below.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    BenchHost host;
    if (const int failed = StartBenchHost(file, &host)) {
        return failed;
    }
    PlayerCtx *player = host.player;
    if (!subtitle.empty() && (Quorvel_SetSubtitle(player, subtitle.c_str()) != 0 ||
                              Quorvel_SetSubtitleRender(player, 1) != 0)) {
        return 4;
    }
    // Polls until playback stops. The 20 ms sleep keeps this loop to about 50 checks a second, as
    // its CPU time counts towards the project's figure.
    while (Quorvel_GetStatus(player) != QUORVEL_STATE_STOPPED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EndBenchHost(&host);
    return 0;
}

void Print(const char *name, const Cost &cost, double seconds) {
    std::printf("%-8s cpu %.3f s per s of video   peak rss %ld KiB%s\n", name, cost.cpu_seconds / seconds,
                cost.peak_rss_kb, cost.ok ? "" : "   (did not finish cleanly)");
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "bench_playback needs an X server (DISPLAY)\n");
        return 2;
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/quorvel-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 2;
    }
    const std::string file = std::string(dir) + "/1080p30.mp4";
    const std::string make = std::string(QUORVEL_FFMPEG_CLI) +
                             " -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=" +
                             std::to_string(seconds) + " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" +
                             std::to_string(seconds) +
                             " -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 " + file;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make the input\n");
        return 2;
    }

    // Two-line subtitles, a new pair every 2 s, for the whole video.
    const std::string subtitle = std::string(dir) + "/lines.srt";
    if (FILE *srt = std::fopen(subtitle.c_str(), "w")) {
        // The bound runs past the end of the video: for 10 s, i goes from 0 to 5 and the last pair
        // covers 10 s to 12 s.
        for (int i = 0; i * 2 < static_cast<int>(seconds) + 2; ++i) {
            // Cue numbers start at 1. For i = 30 the times are 00:01:00 to 00:01:02.
            std::fprintf(srt, "%d\n00:%02d:%02d,000 --> 00:%02d:%02d,000\nThis is the first line of subtitle %d\n"
                         "and this is its second line\n\n",
                         i + 1, i * 2 / 60, i * 2 % 60, (i * 2 + 2) / 60, (i * 2 + 2) % 60, i + 1);
        }
        std::fclose(srt);
    }

    // MeasureChild waits for its child, so the runs follow one another and do not compete for the
    // processor.
    const Cost project = MeasureChild([&] { return PlayWithProject(file); });
    const Cost subtitled = MeasureChild([&] { return PlayWithProject(file, subtitle); });
    const Cost ffplay = MeasureChild([&] {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        // Without -autoexit ffplay would stay open after the last picture and the wait for it
        // would not end.
        return RunCommand({"ffplay", "-loglevel", "quiet", "-autoexit", "-x", "960", "-y", "540", file});
    });
    const Cost mpv = MeasureChild([&] {
        return RunCommand({"mpv", "--no-config", "--really-quiet", "--vo=x11", "--geometry=960x540", "--ao=null", file});
    });

    std::printf("1080p30 H.264, %.0f s, into 960x540 on %s\n", seconds, getenv("DISPLAY"));
    Print("project", project, seconds);
    Print("subtitle", subtitled, seconds);
    Print("ffplay", ffplay, seconds);
    Print("mpv", mpv, seconds);
    // Zero figures from a failed fork or wait would make the divisions meaningless.
    if (ffplay.cpu_seconds > 0 && ffplay.peak_rss_kb > 0) {
        std::printf("ratio project/ffplay: cpu %.2f (target <= 0.80)   memory %.2f (target <= 1.00)\n",
                    project.cpu_seconds / ffplay.cpu_seconds,
                    static_cast<double>(project.peak_rss_kb) / ffplay.peak_rss_kb);
    }
    PrintResult("playback: CPU per s of 1080p30 vs ffplay", project.cpu_seconds / seconds,
                ffplay.cpu_seconds / seconds, "s", "<= 0.8");
    PrintResult("playback: peak RSS vs ffplay", project.peak_rss_kb / 1024.0, ffplay.peak_rss_kb / 1024.0, "MiB",
                "<= 1.0");
    PrintResult("playback: CPU per s of 1080p30 vs mpv", project.cpu_seconds / seconds, mpv.cpu_seconds / seconds,
                "s", "-");
    if (mpv.cpu_seconds > 0 && mpv.peak_rss_kb > 0) {
        std::printf("ratio project/mpv:    cpu %.2f   memory %.2f\n", project.cpu_seconds / mpv.cpu_seconds,
                    static_cast<double>(project.peak_rss_kb) / mpv.peak_rss_kb);
    }
    if (project.cpu_seconds > 0) {
        std::printf("ratio subtitled/plain: cpu %.3f (target <= 1.05)\n", subtitled.cpu_seconds / project.cpu_seconds);
    }
    PrintResult("playback: CPU per s of 1080p30 with a two-line subtitle vs without", subtitled.cpu_seconds / seconds,
                project.cpu_seconds / seconds, "s", "<= 1.05");
    // rmdir removes only an empty directory, so both files go first.
    std::remove(subtitle.c_str());
    std::remove(file.c_str());
    rmdir(dir);
    // Only the project's two runs decide the exit status; a failed ffplay or mpv run does not
    // change it.
    return project.ok && subtitled.ok ? 0 : 1;
}
