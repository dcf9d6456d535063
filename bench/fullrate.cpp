// Full-rate playback: pictures presented per second of 4K30 and 1080p60 H.264
// played into a 960x540 window of the current X server, with all processors
// and pinned to two, for the project, ffplay and mpv in the same run; with
// the CPU seconds per second of video and the peak memory of each. The
// project and ffplay count their texture uploads through a preloaded counter;
// mpv reports its dropped pictures.
//
//   bench_fullrate [seconds]        (default 10; needs DISPLAY)
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_window.h"
#include "quorvel.h"
#include "result_line.h"
#include "run_program.h"

namespace {

struct Clip {
    const char *name;
    int width;
    int height;
    int rate;
};

struct Outcome {
    double pictures_per_second = 0.0;
    double dropped_fraction = 0.0;
    double cpu_per_second = 0.0;
    double peak_rss_mib = 0.0;
    bool ok = false;
};

// The project in a process of its own: a 960x540 host window, the file played
// to its end.
int PlayWithProject(const char *file) {
    BenchHost host;
    if (const int failed = StartBenchHost(file, &host)) {
        return failed;
    }
    PlayerCtx *player = host.player;
    while (Quorvel_GetStatus(player) != QUORVEL_STATE_STOPPED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // What is drawn after the run is not counted.
    using Freeze = void (*)();
    auto freeze = reinterpret_cast<Freeze>(dlsym(RTLD_DEFAULT, "quorvel_upload_counter_freeze"));
    if (freeze != nullptr) {
        freeze();
    }
    EndBenchHost(&host);
    return 0;
}

// Runs the program in a child, pinned to CPUs 2 and 3 when asked, with the
// environment additions; returns its CPU seconds and peak memory.
bool RunMeasured(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
                 bool pinned, double *cpu_seconds, double *peak_rss_mib) {
    std::vector<char *> argv = ArgvOf(arguments);
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        if (pinned) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(2, &set);
            CPU_SET(3, &set);
            sched_setaffinity(0, sizeof(set), &set);
        }
        for (const std::string &entry : environment) {
            putenv(const_cast<char *>(entry.c_str()));
        }
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return false;
    }
    *cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    *peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A player counted by the preloaded upload counter: pictures per second
// between its first and its last upload.
Outcome MeasureUploads(const std::vector<std::string> &arguments, const std::string &counter,
                       const std::string &count_file, const Clip &clip, double seconds, bool pinned) {
    std::remove(count_file.c_str());
    Outcome outcome;
    double cpu = 0.0;
    outcome.ok = RunMeasured(arguments,
                             {"LD_PRELOAD=" + counter, "QUORVEL_UPLOAD_COUNT_FILE=" + count_file,
                              "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/dev/null"},
                             pinned, &cpu, &outcome.peak_rss_mib);
    outcome.cpu_per_second = cpu / seconds;
    long count = 0;
    double first = 0.0;
    double last = 0.0;
    std::ifstream in(count_file);
    if (!(in >> count >> first >> last) || count < 2) {
        outcome.ok = false;
        return outcome;
    }
    // Over the time it took, at least the clip's length: a player that
    // catches up after a slow start shows its pictures faster for a moment.
    outcome.pictures_per_second =
        static_cast<double>(count) / std::max(last - first + 1.0 / clip.rate, seconds);
    const double total = seconds * clip.rate;
    outcome.dropped_fraction = count >= total ? 0.0 : 1.0 - count / total;
    return outcome;
}

// mpv: the pictures of the clip less those it dropped, over the clip's length.
Outcome MeasureMpv(const std::string &file, const std::string &dir, const Clip &clip, double seconds,
                   bool pinned) {
    const std::string script = dir + "/drops.lua";
    const std::string report = dir + "/mpv_drops.txt";
    {
        std::ofstream lua(script);
        lua << "local drops = {0, 0}\n"
               "local started = nil\n"
               "mp.observe_property('frame-drop-count', 'number', function(_, v) if v then drops[1] = v end end)\n"
               "mp.observe_property('decoder-frame-drop-count', 'number', function(_, v) if v then drops[2] = v end end)\n"
               "mp.register_event('playback-restart', function() if not started then started = mp.get_time() end end)\n"
               "mp.register_event('shutdown', function()\n"
               "  local f = io.open('" << report << "', 'w')\n"
               "  f:write(string.format('%d %d %.6f\\n', drops[1], drops[2], mp.get_time() - (started or 0)))\n"
               "  f:close()\n"
               "end)\n";
    }
    std::remove(report.c_str());
    Outcome outcome;
    double cpu = 0.0;
    outcome.ok = RunMeasured({"mpv", "--no-config", "--really-quiet", "--vo=x11", "--geometry=960x540", "--ao=null",
                              "--script=" + script, file},
                             {}, pinned, &cpu, &outcome.peak_rss_mib);
    outcome.cpu_per_second = cpu / seconds;
    long vo_drops = 0;
    long decoder_drops = 0;
    double played = 0.0;
    std::ifstream in(report);
    if (!(in >> vo_drops >> decoder_drops >> played) || played <= 0.0) {
        outcome.ok = false;
        return outcome;
    }
    // Over the time it took: a player that falls behind may play slower
    // rather than drop.
    const double total = seconds * clip.rate;
    const double shown = total - static_cast<double>(vo_drops + decoder_drops);
    outcome.pictures_per_second = shown / std::max(played, seconds);
    outcome.dropped_fraction = 1.0 - shown / total;
    return outcome;
}

void Print(const char *player, const Outcome &o) {
    std::printf("  %-8s %6.1f pictures/s  dropped %5.1f %%  cpu %.3f s per s  peak rss %.0f MiB%s\n", player,
                o.pictures_per_second, o.dropped_fraction * 100.0, o.cpu_per_second, o.peak_rss_mib,
                o.ok ? "" : "   (did not finish cleanly)");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--play") == 0) {
        return PlayWithProject(argv[2]);
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "bench_fullrate needs an X server (DISPLAY)\n");
        return 2;
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return 2;
    }
    const std::string counter = std::string(QUORVEL_UPLOAD_COUNTER);
    char dir_template[] = "/tmp/quorvel-fullrate-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        return 2;
    }
    const std::string dir = dir_template;
    const Clip clips[] = {{"4K30", 3840, 2160, 30}, {"1080p60", 1920, 1080, 60}};
    int failures = 0;
    for (const Clip &clip : clips) {
        const std::string file = dir + "/" + clip.name + ".mp4";
        const std::string make = std::string(QUORVEL_FFMPEG_CLI) +
                                 " -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" +
                                 std::to_string(clip.width) + "x" + std::to_string(clip.height) +
                                 ":rate=" + std::to_string(clip.rate) + ":duration=" + std::to_string(seconds) +
                                 " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" +
                                 std::to_string(seconds) +
                                 " -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 " + file;
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "could not make the %s input\n", clip.name);
            return 2;
        }
        for (const bool pinned : {false, true}) {
            const char *cores = pinned ? "2 cores" : "all cores";
            const std::string count_file = dir + "/uploads.txt";
            const Outcome project =
                MeasureUploads({self, "--play", file}, counter, count_file, clip, seconds, pinned);
            const Outcome ffplay = MeasureUploads(
                {"ffplay", "-loglevel", "quiet", "-autoexit", "-x", "960", "-y", "540", file}, counter,
                count_file, clip, seconds, pinned);
            const Outcome mpv = MeasureMpv(file, dir, clip, seconds, pinned);
            std::printf("%s H.264 %dx%d, %.0f s, into 960x540, %s\n", clip.name, clip.width, clip.height, seconds,
                        cores);
            Print("project", project);
            Print("ffplay", ffplay);
            Print("mpv", mpv);
            failures += project.ok ? 0 : 1;

            const std::string base = std::string("fullrate: ") + clip.name + " " + cores;
            const char *rate_target = !pinned && clip.rate == 30 ? ">= 29.5/s" : ">= 1.0";
            PrintResult((base + " pictures/s vs ffplay").c_str(), project.pictures_per_second,
                        ffplay.pictures_per_second, "/s", rate_target);
            PrintResult((base + " pictures/s vs mpv").c_str(), project.pictures_per_second, mpv.pictures_per_second,
                        "/s", pinned ? ">= 1.0" : "-");
            PrintResult((base + " CPU per s vs ffplay").c_str(), project.cpu_per_second, ffplay.cpu_per_second, "s",
                        "-");
            PrintResult((base + " CPU per s vs mpv").c_str(), project.cpu_per_second, mpv.cpu_per_second, "s", "-");
            PrintResult((base + " peak RSS vs ffplay").c_str(), project.peak_rss_mib, ffplay.peak_rss_mib, "MiB",
                        "<= 1.0");
        }
        std::remove(file.c_str());
    }
    std::remove((dir + "/uploads.txt").c_str());
    std::remove((dir + "/drops.lua").c_str());
    std::remove((dir + "/mpv_drops.txt").c_str());
    rmdir(dir.c_str());
    return failures == 0 ? 0 : 1;
}
