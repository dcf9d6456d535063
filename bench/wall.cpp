// A video wall: 16 players in one process, each in its own child window of
// one 1920x1080 host window (a 4x4 grid of 480x270), half of them playing a
// 640x360 live RTSP stream, half a 640x360 H.264 clip over loopback HTTP that
// starts again at its end.
//
//   bench_wall [seconds]        (default 1800; needs DISPLAY)
//
// Steady part (60 s, QUORVEL_WALL_STEADY_SECONDS): all 16 play; pictures
// presented per second by each child window (the preloaded present counter
// counts the presents that show a new picture) against the stream's rate, and
// the CPU seconds per second of the whole process against 16 single players:
// one player of each kind, measured the same way in a process of its own in
// the same run, times 8 each. Then, until the end: players are opened,
// stopped, closed and restarted at random while the others play; every
// minute the full wall is put back and its resident memory read, then every
// player is closed, the allocator's free pages are handed back and the
// resident memory read again (a quiet point). The growth is the median of the
// last quiet points less that of the early ones (after the first two).
//
// The players run with glibc's mmap threshold fixed, as a long-running host
// would run them (README, Linux specifics).
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_sources.h"
#include "process_cpu.h"
#include "quorvel.h"
#include "result_line.h"
#include "run_program.h"
#include "soak/soak_support.h"
#include "wall_host.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Source {
    std::string url;
    double rate = 0.0;
};

// A player in one cell of the wall.
struct Cell {
    PlayerCtx *player = nullptr;
    int source = 0;
    bool playing = false;  // started by the host and restarted when its clip ends
};

// Creates the cell's player when it has none, opens the source and plays.
bool StartCell(const WallHost &host, int index, Cell *cell, const std::vector<Source> &sources, int source) {
    if (cell->player == nullptr) {
        cell->player = Quorvel_Create(host.cell(index));
        if (cell->player == nullptr) {
            return false;
        }
    } else {
        Quorvel_Stop(cell->player);
    }
    cell->source = source;
    cell->playing = Quorvel_OpenFile(cell->player, sources[source].url.c_str()) == 0 &&
                    Quorvel_Play(cell->player) == 0;
    return cell->playing;
}

// Waits until every started cell has presented a picture (at most 30 s).
void WaitForPictures(const WallHost &host, const std::vector<int> &cells) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (int i : cells) {
        while (host.Presents(i) == 0 && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

// The steady measure over the given cells: prints "MEASURE rate <cell>
// <pictures per second>" per cell, "MEASURE cpu <CPU s per s>" and "MEASURE
// window <start> <end>" (microseconds on the send log's clock).
void MeasureSteady(const WallHost &host, const std::vector<int> &cells, double seconds) {
    WaitForPictures(host, cells);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<long> before;
    for (int i : cells) {
        before.push_back(host.Presents(i));
    }
    const double cpu = CpuSeconds();
    const auto start = Clock::now();
    const int64_t wallStart = RtspServer::WallMicros();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = Seconds(Clock::now() - start);
    const int64_t wallEnd = RtspServer::WallMicros();
    const double used = CpuSeconds() - cpu;
    for (size_t k = 0; k < cells.size(); ++k) {
        std::printf("MEASURE rate %d %.4f\n", cells[k],
                    static_cast<double>(host.Presents(cells[k]) - before[k]) / elapsed);
    }
    std::printf("MEASURE cpu %.4f\n", used / elapsed);
    std::printf("MEASURE window %lld %lld\n", static_cast<long long>(wallStart), static_cast<long long>(wallEnd));
    std::fflush(stdout);
}

// Pictures per second the live server sent between two times of its send
// log, from the counters logged in that span: a live cell can show no more.
double ServedRate(const LiveSources &live, const std::vector<std::string> &lines) {
    long long start = 0;
    long long end = 0;
    for (const std::string &line : lines) {
        std::sscanf(line.c_str(), "window %lld %lld", &start, &end);
    }
    if (end <= start) {
        return 0.0;
    }
    std::vector<int64_t> counters;
    for (const RtspSendTime &entry : live.SendTimes()) {
        if (entry.wall_us >= start && entry.wall_us < end) {
            counters.push_back(entry.counter);
        }
    }
    std::sort(counters.begin(), counters.end());
    counters.erase(std::unique(counters.begin(), counters.end()), counters.end());
    return static_cast<double>(counters.size()) * 1e6 / static_cast<double>(end - start);
}

// One player of the wall, in cell 0: bench_wall --one SECONDS URL RATE.
int RunOne(double seconds, const std::vector<Source> &sources) {
    WallHost host;
    if (!host.ok()) {
        return 2;
    }
    Cell cell;
    if (!StartCell(host, 0, &cell, sources, 0)) {
        return 3;
    }
    MeasureSteady(host, {0}, seconds);
    Quorvel_Close(cell.player);
    return 0;
}

// The wall: bench_wall --wall SECONDS STEADY URL RATE [URL RATE...]; cell i
// plays source i modulo their number.
int RunWall(double total, double steady, const std::vector<Source> &sources) {
    WallHost host;
    if (!host.ok()) {
        return 2;
    }
    const auto start = Clock::now();
    std::array<Cell, kWallCells> cells{};
    std::vector<int> all;
    for (int i = 0; i < kWallCells; ++i) {
        all.push_back(i);
        if (!StartCell(host, i, &cells[i], sources, i % static_cast<int>(sources.size()))) {
            std::fprintf(stderr, "cell %d did not start\n", i);
        }
    }
    MeasureSteady(host, all, steady);

    std::mt19937 random(1);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    double slowestStop = 0.0;
    double slowestClose = 0.0;
    auto timed = [](double *slowest, auto call) {
        const auto begin = Clock::now();
        call();
        *slowest = std::max(*slowest, Seconds(Clock::now() - begin));
    };
    auto close = [&](Cell &cell) {
        if (cell.player != nullptr) {
            timed(&slowestClose, [&] { Quorvel_Close(cell.player); });
            cell = Cell{};
        }
    };
    auto restoreAll = [&] {
        for (int i = 0; i < kWallCells; ++i) {
            if (cells[i].player == nullptr || Quorvel_GetStatus(cells[i].player) != QUORVEL_STATE_PLAYING) {
                StartCell(host, i, &cells[i], sources, i % static_cast<int>(sources.size()));
            }
        }
    };
    const double quietEvery = 60.0;
    double nextQuiet = Seconds(Clock::now() - start) + quietEvery;
    long operations = 0;
    while (Seconds(Clock::now() - start) < total) {
        const double now = Seconds(Clock::now() - start);
        if (now >= nextQuiet && now + 10.0 < total) {
            restoreAll();
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::printf("MEASURE full %.1f %.2f\n", Seconds(Clock::now() - start), ResidentMiB());
            for (Cell &cell : cells) {
                close(cell);
            }
            malloc_trim(0);
            std::printf("MEASURE quiet %.1f %.2f\n", Seconds(Clock::now() - start), ResidentMiB());
            std::fflush(stdout);
            restoreAll();
            nextQuiet = Seconds(Clock::now() - start) + quietEvery;
        }
        // Clips start again at their end.
        for (int i = 0; i < kWallCells; ++i) {
            if (cells[i].player != nullptr && cells[i].playing &&
                Quorvel_GetStatus(cells[i].player) == QUORVEL_STATE_STOPPED) {
                Quorvel_Play(cells[i].player);
            }
        }
        const int i = pick(kWallCells);
        Cell &cell = cells[i];
        ++operations;
        switch (pick(10)) {
            case 0: case 1: case 2:
                StartCell(host, i, &cell, sources, pick(static_cast<int>(sources.size())));
                break;
            case 3: case 4:
                if (cell.player != nullptr) {
                    timed(&slowestStop, [&] { Quorvel_Stop(cell.player); });
                    cell.playing = false;
                }
                break;
            case 5: case 6: close(cell); break;
            default:
                if (cell.player != nullptr) {
                    cell.playing = Quorvel_Play(cell.player) == 0;
                } else {
                    StartCell(host, i, &cell, sources, i % static_cast<int>(sources.size()));
                }
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + pick(800)));
    }
    for (Cell &cell : cells) {
        close(cell);
    }
    std::printf("MEASURE calls %ld %.3f %.3f\n", operations, slowestStop, slowestClose);
    std::fflush(stdout);
    return 0;
}

std::vector<Source> SourcesFrom(int argc, char **argv, int first) {
    std::vector<Source> sources;
    for (int i = first; i + 1 < argc; i += 2) {
        sources.push_back({argv[i], std::atof(argv[i + 1])});
    }
    return sources;
}

// Runs this program again with the present counter preloaded; returns its
// "MEASURE" lines and whether it ended well.
bool RunChild(const std::vector<std::string> &arguments, std::vector<std::string> *lines) {
    int out[2];
    if (pipe(out) != 0) {
        return false;
    }
    std::vector<char *> argv = ArgvOf(arguments);
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        setenv("LD_PRELOAD", QUORVEL_PRESENT_COUNTER, 1);
        setenv("MALLOC_MMAP_THRESHOLD_", "131072", 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0 && getenv("QUORVEL_BENCH_VERBOSE") == nullptr) {
            dup2(null, STDERR_FILENO);
        }
        close(out[0]);
        close(out[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    FILE *in = fdopen(out[0], "r");
    char line[512];
    while (in != nullptr && std::fgets(line, sizeof(line), in) != nullptr) {
        if (std::strncmp(line, "MEASURE ", 8) == 0) {
            lines->push_back(line + 8);
            std::printf("  %s", line + 8);
            std::fflush(stdout);
        }
    }
    if (in != nullptr) {
        std::fclose(in);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double CpuOf(const std::vector<std::string> &lines) {
    for (const std::string &line : lines) {
        double cpu = 0.0;
        if (std::sscanf(line.c_str(), "cpu %lf", &cpu) == 1) {
            return cpu;
        }
    }
    return 0.0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--one") == 0) {
        return RunOne(std::atof(argv[2]), SourcesFrom(argc, argv, 3));
    }
    if (argc >= 4 && std::strcmp(argv[1], "--wall") == 0) {
        return RunWall(std::atof(argv[2]), std::atof(argv[3]), SourcesFrom(argc, argv, 4));
    }
    const double total = argc > 1 ? std::atof(argv[1]) : 1800.0;
    const double steady = getenv("QUORVEL_WALL_STEADY_SECONDS") != nullptr
                              ? std::atof(getenv("QUORVEL_WALL_STEADY_SECONDS"))
                              : 60.0;
    if (getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "bench_wall needs an X server (DISPLAY)\n");
        return 2;
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return 2;
    }
    LiveSources live;
    if (!live.Start(steady + 40.0)) {
        std::fprintf(stderr, "bench_wall: the sources did not start\n");
        return 2;
    }
    const std::vector<Source> sources = {{live.LiveUrl(), live.LiveRate()}, {live.ClipUrl(), live.ClipRate()}};
    std::printf("sources: %s (%.0f/s), %s (%.0f/s)\n", sources[0].url.c_str(), sources[0].rate,
                sources[1].url.c_str(), sources[1].rate);
    std::fflush(stdout);

    auto arguments = [&](std::vector<std::string> head, const std::vector<Source> &list) {
        for (const Source &source : list) {
            head.push_back(source.url);
            head.push_back(std::to_string(source.rate));
        }
        return head;
    };
    std::vector<std::string> oneLive, oneClip, wall;
    std::printf("one player, live RTSP stream, %.0f s\n", steady);
    const bool liveOk = RunChild(arguments({self, "--one", std::to_string(steady)}, {sources[0]}), &oneLive);
    std::printf("one player, HTTP clip, %.0f s\n", steady);
    const bool clipOk = RunChild(arguments({self, "--one", std::to_string(steady)}, {sources[1]}), &oneClip);
    std::printf("16 players, %.0f s steady, %.0f s in all\n", steady, total);
    const bool wallOk =
        RunChild(arguments({self, "--wall", std::to_string(total), std::to_string(steady)}, sources), &wall);
    const double served = ServedRate(live, wall);
    live.Stop();

    // Pictures per second of each cell against its stream's rate.
    double lowest = 1e9;
    int lowestCell = -1;
    std::vector<double> quiet, full;
    long operations = 0;
    double slowestStop = 0.0;
    double slowestClose = 0.0;
    for (const std::string &line : wall) {
        int cell = 0;
        double value = 0.0;
        double at = 0.0;
        if (std::sscanf(line.c_str(), "rate %d %lf", &cell, &value) == 2) {
            const double ratio = value / sources[cell % sources.size()].rate;
            if (ratio < lowest) {
                lowest = ratio;
                lowestCell = cell;
            }
        } else if (std::sscanf(line.c_str(), "quiet %lf %lf", &at, &value) == 2) {
            quiet.push_back(value);
        } else if (std::sscanf(line.c_str(), "full %lf %lf", &at, &value) == 2) {
            full.push_back(value);
        } else {
            std::sscanf(line.c_str(), "calls %ld %lf %lf", &operations, &slowestStop, &slowestClose);
        }
    }
    const double cpuLive = CpuOf(oneLive);
    const double cpuClip = CpuOf(oneClip);
    const double cpuWall = CpuOf(wall);
    const double sixteen = 8.0 * cpuLive + 8.0 * cpuClip;
    std::printf("one player: live %.3f, clip %.3f CPU s per s; 16 players %.3f (16 single players: %.3f)\n",
                cpuLive, cpuClip, cpuWall, sixteen);
    if (lowestCell >= 0) {
        std::printf("lowest rate: cell %d at %.3f of its stream's; the live server sent %.2f pictures/s meanwhile\n",
                    lowestCell, lowest, served);
        PrintResult("wall: pictures/s of the slowest of 16 vs stream rate", lowest, 1.0, "x", ">= 0.98");
    }
    PrintResult("wall: CPU per s of 16 players vs 16 x one player", cpuWall, sixteen, "s", "<= 1.0");
    // The first two quiet points are left out: caches of the process (the GL
    // driver's, fontconfig's, the X connection's) fill in the first minutes.
    if (quiet.size() >= 5) {
        const size_t span = std::max<size_t>(2, (quiet.size() - 2) / 5);
        const std::vector<double> early(quiet.begin() + 2, quiet.begin() + 2 + span);
        const std::vector<double> late(quiet.end() - span, quiet.end());
        const double growth = Median(late) - Median(early);
        std::printf("quiet points: %zu, early %.1f MiB, last %.1f MiB, growth %.2f MiB; full wall %.1f -> %.1f MiB; "
                    "%ld random calls, slowest stop %.3f s, close %.3f s\n",
                    quiet.size(), Median(early), Median(late), growth, full.empty() ? 0.0 : full.front(),
                    full.empty() ? 0.0 : full.back(), operations, slowestStop, slowestClose);
        PrintResult("wall: quiet-point RSS growth vs limit", growth, 5.0, "MiB", "< 1.0");
    } else {
        std::printf("too few quiet points (%zu) for a growth figure: run at least 6 minutes\n", quiet.size());
    }
    return liveOk && clipOk && wallOk ? 0 : 1;
}
