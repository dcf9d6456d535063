// Steps picture by picture on a 12 s 1080p25 H.264 file with a key frame
// every 2 s: backward steps per second from 10 s back over two key frames
// (what holding the step-back key asks), against mpv's frame-back-step on
// the same file in the same run (driven over its IPC socket, each step
// waited for until its seek has shown the picture); and our forward steps. Our player plays
// into a 960x540 X window; mpv decodes without a video output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_window.h"
#include "quorvel.h"
#include "result_line.h"
#include "run_program.h"

namespace {

// At 25 pictures a second 100 steps cover 4 s, so going back from 10 s ends near 6 s, inside the
// 12 s file. Both TimeSteps functions divide by this count.
constexpr int kSteps = 100;
constexpr int64_t kFrom = 10000000;  // microseconds

template <typename Duration>
double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Polls every 5 ms and tests the condition before the deadline, so it is tested at least once and
// a success during the last sleep still counts.
bool WaitUntil(const std::function<bool()> &condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Steps per second. For mpv main fills in just the backward rate, and forward stays 0.
struct Rates {
    double back = 0.0;
    double forward = 0.0;
};

// Steps of `frames` each, timed; the steps per second.
double TimeSteps(PlayerCtx *player, int frames) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSteps; ++i) {
        if (Quorvel_StepFrame(player, frames) != 0) {
            std::fprintf(stderr, "step: a step failed\n");
            std::exit(1);
        }
    }
    return kSteps / Seconds(std::chrono::steady_clock::now() - start);
}

Rates OurRates(const std::string &file) {
    BenchHost host;
    if (StartBenchHost(file, &host) != 0) {
        std::fprintf(stderr, "step: the player did not play (X display?)\n");
        std::exit(1);
    }
    Rates rates;
    // The order matters: playback has to be under way before the pause, and the seek then sets the
    // common starting point. A failure skips the later calls.
    if (!WaitUntil([&] { return Quorvel_GetPlayTime(host.player) > 0; }, 30.0) || Quorvel_Pause(host.player) != 0 ||
        Quorvel_Seek(host.player, kFrom) != 0) {
        std::fprintf(stderr, "step: pause or seek failed\n");
        std::exit(1);
    }
    rates.back = TimeSteps(host.player, -1);
    // Runs from where the backward steps ended, so it has about 4 s of pictures ahead and does not
    // meet the end of the file.
    rates.forward = TimeSteps(host.player, 1);
    EndBenchHost(&host);
    return rates;
}

// mpv paused at the same time, its IPC socket at `socket_path`.
class MpvPeer {
public:
    MpvPeer(const std::string &file, const std::string &socket_path) : socket_path_(socket_path) {
        const std::vector<std::string> arguments = {
            "mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null", "--pause", "--hr-seek=yes",
            "--start=" + std::to_string(kFrom / 1000000), "--input-ipc-server=" + socket_path, file};
        std::vector<char *> argv = ArgvOf(arguments);
        // The pid is put back to 0 after a failed spawn because the destructor takes a positive
        // value as a child to reap.
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = 0;
            return;
        }
        // The socket appears some time after mpv starts, so connecting is tried up to 200 times,
        // 50 ms apart, about 10 s in all. Each try uses a new socket, since one whose connect
        // failed cannot portably be reused.
        for (int i = 0; i < 200 && fd_ < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
            if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                fd_ = fd;
            } else {
                close(fd);
            }
        }
    }
    // Asks mpv to quit if connected, then gives it 5 s to exit before killing it. The last waitpid
    // reaps the killed child, so none is left as a zombie.
    ~MpvPeer() {
        if (fd_ >= 0) {
            Send("{\"command\":[\"quit\"]}");
            close(fd_);
        }
        if (pid_ > 0) {
            int status = 0;
            if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5.0)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }
    bool ok() const { return fd_ >= 0; }

    // The newline ends a command in mpv's IPC protocol. A failed write is just reported; the
    // caller notices through WaitForLine.
    void Send(const std::string &line) {
        const std::string text = line + "\n";
        if (write(fd_, text.data(), text.size()) < 0) {
            std::perror("step: mpv socket");
        }
    }

    // Waits for an event line of mpv that contains `text`.
    bool WaitForLine(const std::string &text, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            // Earlier reads may have brought several lines at once, so the buffer is searched
            // before the socket is polled.
            const size_t at = pending_.find(text);
            if (at != std::string::npos) {
                // Drops everything up to the end of the matched line, so one event cannot answer
                // two steps. Later lines stay for the next call.
                const size_t end = pending_.find('\n', at);
                pending_.erase(0, end == std::string::npos ? pending_.size() : end + 1);
                return true;
            }
            const double left = Seconds(deadline - std::chrono::steady_clock::now());
            if (left <= 0.0) {
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            // The cast cuts fractions: 0.4 ms left would become 0 and not wait at all, so 1 is
            // added.
            if (poll(&p, 1, static_cast<int>(left * 1000.0) + 1) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            // Zero means mpv closed the connection, so no further event can come.
            if (got <= 0) {
                return false;
            }
            pending_.append(buffer, static_cast<size_t>(got));
        }
    }

    // Steps `count` times with the command, each waited for until mpv has
    // shown its picture.
    double TimeSteps(const char *command) {
        // Events already read must not pass for the answer to the first step.
        pending_.clear();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kSteps; ++i) {
            Send(std::string("{\"command\":[\"") + command + "\"]}");
            if (!WaitForLine("\"playback-restart\"", 30.0)) {
                std::fprintf(stderr, "step: mpv did not finish a %s\n", command);
                // A rate of 0 marks the failure, and PrintResult then prints a ratio of 0 instead
                // of dividing by it.
                return 0.0;
            }
        }
        return kSteps / Seconds(std::chrono::steady_clock::now() - start);
    }

private:
    std::string socket_path_;
    pid_t pid_ = 0;
    int fd_ = -1;
    // Bytes read from the socket but not yet consumed by WaitForLine; they may end in the middle
    // of a line.
    std::string pending_;
};

}  // namespace

int main() {
    char pattern[] = "/tmp/quorvel-bench-step-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (dir == nullptr) {
        return 1;
    }
    const std::string file = std::string(dir) + "/step_1080p.mp4";
    // A group of 50 pictures at 25 per second puts a key frame every 2 s. The equal minimum and
    // the disabled scene-cut detection keep x264 from adding others.
    if (!RunProgram({QUORVEL_FFMPEG_CLI, "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=12",
                     "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "50", "-keyint_min", "50",
                     "-sc_threshold", "0", file})) {
        std::fprintf(stderr, "step: the input could not be made\n");
        return 1;
    }
    const Rates ours = OurRates(file);
    Rates peer;
    {
        // The inner block ends mpv before the directory with its socket and input is removed.
        MpvPeer mpv(file, std::string(dir) + "/mpv.sock");
        if (!mpv.ok()) {
            std::fprintf(stderr, "step: mpv did not start (is it installed?)\n");
            return 1;
        }
        // The first picture at the start time.
        mpv.WaitForLine("\"playback-restart\"", 30.0);
        peer.back = mpv.TimeSteps("frame-back-step");
    }
    std::printf("backward steps per second: project %.1f, mpv %.1f\n", ours.back, peer.back);
    std::printf("forward steps per second:  project %.1f\n", ours.forward);
    // Higher is better here: 30 against 20 steps per second gives a ratio of 1.5.
    PrintResult("step: backward steps per s, 1080p, 2-s key frames", ours.back, peer.back, "/s", ">= mpv and >= 10");
    std::filesystem::remove_all(dir);
    return 0;
}
