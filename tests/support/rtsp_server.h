// Starts tests/support/rtsp_server.py (GStreamer's RTSP server) as a child
// process, talks to it, and reads its frame counter back from pictures.
// Header only: include it and use it, nothing to link besides the C++ library.
//
// Interface:
//   RtspServerOptions options;          // size, frame rate, protocols, ...
//   options.recorded_seconds = 10;      // also serve a recorded, seekable file
//   RtspServer server(options);
//   ASSERT_TRUE(server.Start());        // free port, waits for the ready line
//   server.LiveUrl();                   // "rtsp://127.0.0.1:<port>/live"
//   server.RecordedUrl();               // ".../recorded" (counter = frame index)
//   server.Url("live", "rtsp_transport=tcp");  // "...:<port>/live?rtsp_transport=tcp"
//   server.Stall(); server.Resume();    // live media stops / starts again
//   server.Drop(5.0);                   // drop 5 % of RTP packets (0 ends it)
//   server.Stop();                      // SIGTERM, SIGKILL after 2 s (also done
//                                       // on destruction); reaps the process
//   server.Kill();                      // SIGKILL now, as a crash; reaps it
//   server.SendTimes();                 // the send-time log: {counter, wall_us}
//   server.SendTimeUs(counter);         // one counter's send time, -1 if none
//   ReadFrameCounter(bgra, w, h, pitch) // the counter drawn in a picture, -1 if
//                                       // it cannot be read reliably
// The live counter is unique within one server run and counts up by one per
// frame; the send times are CLOCK_REALTIME microseconds at which each frame's
// first RTP packet left the payloader. Stall/Resume/Drop return true once the
// server confirmed the command, false when it did not within 5 s; they,
// Stop, Kill and the destructor keep to their bounds even when the server
// hangs. The server runs in the network namespace of the thread that calls
// Start(), and ends by itself when this process dies.
// Its standard error goes to stderr_path(); its files live in a temporary
// folder removed on destruction.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct RtspServerOptions {
    int width = 640;
    int height = 360;
    int fps = 30;
    // More than 0: writes that many seconds of the pattern to a file before
    // starting and serves it at /recorded.
    double recorded_seconds = 0;
    // Lower transports the server accepts: "udp,tcp", "udp" or "tcp".
    std::string protocols = "udp,tcp";
    std::string address = "127.0.0.1";
    // The port to listen on; 0 takes a free one.
    int port = 0;
    // The interpreter with GStreamer's bindings (Debian's python3-gi).
    std::string python = "/usr/bin/python3";
};

struct RtspSendTime {
    int64_t counter;
    int64_t wall_us;
};

class RtspServer {
public:
    explicit RtspServer(RtspServerOptions options = {}) : options_(std::move(options)) {}
    ~RtspServer() {
        Stop();
        if (!folder_.empty()) {
            for (const char *name : {"send_times.log", "recorded.mp4", "server.err"}) {
                unlink((folder_ + "/" + name).c_str());
            }
            rmdir(folder_.c_str());
        }
    }
    RtspServer(const RtspServer &) = delete;
    RtspServer &operator=(const RtspServer &) = delete;

    // Starts the server and waits (at most `seconds`) for its ready line;
    // false when it did not come up.
    bool Start(double seconds = 60.0) {
        if (pid_ > 0) return false;
        char folder[] = "/tmp/quorvel-rtsp-XXXXXX";
        if (mkdtemp(folder) == nullptr) return false;
        folder_ = folder;
        std::vector<std::string> arguments = {
            options_.python, ScriptPath(), "--port", std::to_string(options_.port), "--address", options_.address,
            "--size", std::to_string(options_.width) + "x" + std::to_string(options_.height),
            "--fps", std::to_string(options_.fps), "--protocols", options_.protocols,
            "--log", log_path()};
        if (options_.recorded_seconds > 0) {
            arguments.push_back("--recorded-seconds");
            arguments.push_back(std::to_string(options_.recorded_seconds));
        }
        int control[2];
        int output[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return false;
        if (pipe2(output, O_CLOEXEC) != 0) {
            close(control[0]);
            close(control[1]);
            return false;
        }
        std::vector<char *> argv;
        for (std::string &argument : arguments) argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, control[1], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const bool spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(control[1]);
        close(output[1]);
        control_fd_ = control[0];
        output_fd_ = output[0];
        if (!spawned) {
            pid_ = -1;
            return false;
        }
        const std::string ready = ReadLine(seconds);
        if (ready.rfind("READY port=", 0) != 0) {
            Kill();
            return false;
        }
        port_ = std::atoi(ready.c_str() + 11);
        return port_ > 0;
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "rtsp://<address>:<port>/<mount>", with "?<query>" when one is given.
    std::string Url(const std::string &mount = "live", const std::string &query = "") const {
        std::string url = "rtsp://" + options_.address + ":" + std::to_string(port_) + "/" + mount;
        if (!query.empty()) url += "?" + query;
        return url;
    }
    std::string LiveUrl() const { return Url("live"); }
    std::string RecordedUrl() const { return Url("recorded"); }

    bool Stall() { return Command("stall"); }
    bool Resume() { return Command("resume"); }
    bool Drop(double percent) { return Command("drop " + std::to_string(percent)); }
    // Blocks the server's main loop for good, so that it answers no RTSP
    // request any more (for tests of what must not wait on a stuck server).
    bool Freeze() { return Command("freeze"); }
    // Asks the server to exit; true once it confirmed (WaitExited reaps it).
    bool Quit() { return Command("quit"); }

    // How long a command waits for the server's confirmation, how long Stop
    // waits after SIGTERM before SIGKILL, and how long a killed process is
    // waited for.
    static constexpr double kCommandSeconds = 5.0;
    static constexpr double kStopGraceSeconds = 2.0;
    static constexpr double kReapSeconds = 5.0;

    // Ends the server: SIGTERM, then SIGKILL when it is still there after
    // `grace` seconds; reaps it. Returns within grace + kReapSeconds
    // whatever the server is doing; safe to call twice.
    void Stop(double grace = kStopGraceSeconds) {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!WaitExited(grace)) {
                kill(pid_, SIGKILL);
                WaitExited(kReapSeconds);
            }
        }
        CloseChannels();
    }

    // Ends the server at once (SIGKILL), as a crash would, and reaps it; safe
    // to call twice.
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            WaitExited(kReapSeconds);
        }
        CloseChannels();
    }

    // Closes the server's standard input, as this process's end would; the
    // server then exits by itself.
    void CloseInput() {
        if (control_fd_ >= 0) close(control_fd_);
        control_fd_ = -1;
    }

    // Waits at most `seconds` for the server process to end and reaps it;
    // true once it has ended (also when it never ran).
    bool WaitExited(double seconds) {
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (pid_ <= 0) return true;
            const pid_t reaped = waitpid(pid_, nullptr, WNOHANG);
            if (reaped == pid_ || (reaped < 0 && errno == ECHILD)) {
                pid_ = -1;
                return true;
            }
            if (SecondsSince(start) > seconds) return false;
            const timespec pause{0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }

    // True while the server process has not ended.
    bool Running() { return !WaitExited(0); }

    std::vector<RtspSendTime> SendTimes() const {
        std::vector<RtspSendTime> times;
        std::ifstream log(log_path());
        RtspSendTime entry{};
        while (log >> entry.counter >> entry.wall_us) times.push_back(entry);
        return times;
    }
    int64_t SendTimeUs(int64_t counter) const {
        for (const RtspSendTime &entry : SendTimes()) {
            if (entry.counter == counter) return entry.wall_us;
        }
        return -1;
    }

    std::string log_path() const { return folder_ + "/send_times.log"; }
    std::string stderr_path() const { return folder_ + "/server.err"; }

    // CLOCK_REALTIME now, in microseconds: the clock of the send-time log.
    static int64_t WallMicros() {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }

private:
    static std::string ScriptPath() { return std::string(QUORVEL_TEST_SOURCE_DIR) + "/support/rtsp_server.py"; }

    static double SecondsSince(const timespec &start) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
    }

    void CloseChannels() {
        CloseInput();
        if (output_fd_ >= 0) close(output_fd_);
        output_fd_ = -1;
    }

    // One line of the server's standard output, without its end; empty when
    // none came in time or the server ended.
    std::string ReadLine(double seconds) {
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const double elapsed = SecondsSince(start);
            if (output_fd_ < 0 || elapsed > seconds) return {};
            pollfd fd{output_fd_, POLLIN, 0};
            const int ready = poll(&fd, 1, static_cast<int>((seconds - elapsed) * 1000) + 1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return {};
            char buffer[256];
            const ssize_t got = read(output_fd_, buffer, sizeof buffer);
            if (got <= 0) return {};
            pending_.append(buffer, static_cast<size_t>(got));
        }
    }

    bool Command(const std::string &text) {
        if (control_fd_ < 0) return false;
        const std::string line = text + "\n";
        // Never blocks on a server that stopped reading: the command then
        // fails at once.
        if (send(control_fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(line.size())) {
            return false;
        }
        return ReadLine(kCommandSeconds).rfind("OK ", 0) == 0;
    }

    RtspServerOptions options_;
    std::string folder_;
    pid_t pid_ = -1;
    int port_ = -1;
    int control_fd_ = -1;
    int output_fd_ = -1;
    std::string pending_;
};

// The frame counter drawn by rtsp_server.py into the top band of a picture
// (rows [0, height/8), 36 equal cells across the whole width: white, black,
// 24 counter bits, 8 check bits, white, black), read from BGRA pixels (bytes
// B, G, R, A; a TestWindow capture's 0xRRGGBB words have that layout on this
// little-endian machine). The picture must be the stream's whole frame, at any
// scale. -1 when the band is not there or its check does not hold.
inline int64_t ReadFrameCounter(const uint8_t *bgra, int width, int height, int pitch) {
    constexpr int kCells = 36;
    if (bgra == nullptr || width < kCells * 2 || height < 16 || pitch < width * 4) return -1;
    const int band = std::max(8, (height / 8) & ~1);
    const int middle = band / 2;
    double level[kCells];
    for (int i = 0; i < kCells; ++i) {
        const int left = (i * width) / kCells;
        const int right = ((i + 1) * width) / kCells;
        const int quarter = (right - left) / 4;
        double sum = 0;
        int count = 0;
        for (int y = middle - band / 4; y <= middle + band / 4; ++y) {
            const uint8_t *row = bgra + static_cast<size_t>(y) * static_cast<size_t>(pitch);
            for (int x = left + quarter; x < right - quarter; ++x) {
                const uint8_t *p = row + x * 4;
                sum += (29 * p[0] + 150 * p[1] + 77 * p[2]) / 256.0;
                ++count;
            }
        }
        level[i] = count > 0 ? sum / count : 0;
    }
    if (level[0] - level[1] < 64 || level[34] - level[35] < 64) return -1;
    const double threshold = (level[0] + level[1] + level[34] + level[35]) / 4;
    int64_t counter = 0;
    for (int i = 2; i < 26; ++i) counter = counter * 2 + (level[i] > threshold ? 1 : 0);
    int check = 0;
    for (int i = 26; i < 34; ++i) check = check * 2 + (level[i] > threshold ? 1 : 0);
    const int expected = static_cast<int>(((counter >> 16) ^ (counter >> 8) ^ counter ^ 0xA5) & 0xFF);
    return check == expected ? counter : -1;
}
