// The cost of a Python host's picture callback: CPU seconds per second of a
// process playing a 1080p30 file with BGRA pictures handed to a callback that
// counts each picture and reads its centre pixel, once through the Python
// package (bench/python_host.py, ctypes) and once as a C host, in the same
// run, each in a process of its own; the median over the repeats.
//
//   bench_python_host [seconds [repeats]]   (default 10 s, 3; needs DISPLAY)
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "quorvel.h"
#include "result_line.h"

namespace {

// One instance on RunCHost's stack is the user pointer of both callbacks. The members are atomic
// because the callbacks can write them while the waiting loop reads.
struct Counter {
    std::atomic<long> pictures{0};
    std::atomic<long> blue{0};
    std::atomic<bool> stopped{false};
};

// Reads one byte, the blue one of the centre pixel. At 1920x1080 with a pitch of 7680 its offset
// is 540 * 7680 + 960 * 4 = 4151040; rows are found by pitch since they may be padded.
void OnPicture(int32_t width, int32_t height, int32_t pitch, const uint8_t *pixels, int64_t, void *user) {
    auto *counter = static_cast<Counter *>(user);
    counter->pictures.fetch_add(1, std::memory_order_relaxed);
    counter->blue.fetch_add(pixels[static_cast<size_t>(height / 2) * pitch + static_cast<size_t>(width / 2) * 4],
                            std::memory_order_relaxed);
}

void OnStatus(int32_t code, void *, void *user) {
    if (code == QUORVEL_STATUS_STOPPED) {
        static_cast<Counter *>(user)->stopped.store(true);
    }
}

// The C host, in the child process: "cpu_per_s pictures" on standard output.
int RunCHost(const std::string &file) {
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return 2;
    }
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 960, 540, 0, 0, 0);
    XMapWindow(display, window);
    // Waits until the server has handled the create and map requests, so the window exists before
    // its id is handed to the player.
    XSync(display, False);
    PlayerCtx *player = Quorvel_Create(static_cast<QuorvelWindow>(window));
    Counter counter;
    // Both callbacks are set before the file is opened, and the first failure skips the rest. The
    // 3 becomes the child's exit status.
    if (player == nullptr || Quorvel_SetDataCallBack(player, OnPicture, &counter) != 0 ||
        Quorvel_SetStatusCallback(player, OnStatus, &counter) != 0 || Quorvel_OpenFile(player, file.c_str()) != 0) {
        return 3;
    }
    const double before = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (Quorvel_Play(player) != 0) {
        return 3;
    }
    while (!counter.stopped.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read before Quorvel_Close, as the first reading was taken after the open, so setup and
    // teardown stay out of the figure. 2.5 CPU seconds over 10 s give 0.25.
    const double cpu = CpuSeconds() - before;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Quorvel_Close(player);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    std::printf("%f %ld\n", cpu / elapsed, counter.pictures.load());
    std::fflush(stdout);  // the child ends with _exit
    return 0;
}

// Runs a host process and reads its "cpu_per_s pictures" line; false when it failed.
bool Measure(const std::vector<std::string> &command, double *cpu, long *pictures) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        // The library's diagnostics would only slow the terminal down.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
        }
        // A command of one element is the C host's input file; a longer one is a program with its
        // arguments. _exit skips the exit handlers and the stdio buffers copied from the parent.
        if (command.size() == 1) {
            _exit(RunCHost(command[0]));
        }
        std::vector<char *> argv;
        for (const std::string &argument : command) {
            argv.push_back(const_cast<char *>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent holds the write end, read cannot report end of file. Reading to the end
    // comes before waitpid, so a child never blocks on a full pipe that nobody empties.
    close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // This prints the raw wait status: on Linux an exit with 3 shows as 768.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: status %d\n", command[0].c_str(), status);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::sscanf(text.c_str(), "%lf %ld", cpu, pictures) == 2;
}

// Sorts its own copy and takes index size / 2: 1 of 3 values, 2 of 4 (the upper middle one). The
// list must not be empty, which main ensures with at least one repeat.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "bench_python_host needs an X server (DISPLAY)\n");
        return 2;
    }
    // The environment is set before the first fork so that both hosts inherit it. SDL's disk
    // driver writes the sound to a file instead of a device.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    // The Python host loads this tree's library and package.
    setenv("QUORVEL_LIBRARY", QUORVEL_LIBRARY_PATH, 1);
    setenv("PYTHONPATH", QUORVEL_SOURCE_DIR "/python", 1);
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    char dir[] = "/tmp/quorvel-pyhost-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 2;
    }
    const std::string file = std::string(dir) + "/1080p30.mp4";
    const std::string make = std::string(QUORVEL_FFMPEG_CLI) +
                             " -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=" +
                             std::to_string(seconds) + " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" +
                             std::to_string(seconds) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 " +
                             file;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make the input\n");
        return 2;
    }
    const std::vector<std::string> python = {QUORVEL_PYTHON, QUORVEL_SOURCE_DIR "/bench/python_host.py", file};
    std::vector<double> c, py;
    for (int i = 0; i < repeats; ++i) {
        double cpu = 0.0;
        long pictures = 0;
        if (!Measure({file}, &cpu, &pictures)) {
            std::fprintf(stderr, "the C host did not run\n");
            return 1;
        }
        std::printf("run %d: C host %.3f CPU-s per s, %ld pictures\n", i + 1, cpu, pictures);
        c.push_back(cpu);
        if (!Measure(python, &cpu, &pictures)) {
            std::fprintf(stderr, "the Python host did not run\n");
            return 1;
        }
        std::printf("run %d: Python host %.3f CPU-s per s, %ld pictures\n", i + 1, cpu, pictures);
        py.push_back(cpu);
        // Also empties the buffer before the next C host is forked: RunCHost flushes stdout in the
        // child, and inherited text would reach the pipe ahead of its numbers and make sscanf
        // fail.
        std::fflush(stdout);
    }
    std::remove(file.c_str());
    rmdir(dir);
    std::printf("1080p30 BGRA picture callback, %d s, median of %d: Python host %.3f, C host %.3f CPU-s per s\n",
                seconds, repeats, Median(py), Median(c));
    // Python takes the first place, so 0.30 against 0.25 gives a ratio of 1.2. The target is
    // printed, not checked.
    PrintResult("python host: picture callback CPU per s vs C host", Median(py), Median(c), "s", "<= 1.5");
    return 0;
}
