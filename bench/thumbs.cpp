// Thumbnail strip: 10 pictures 320 pixels wide across a 20 s 1080p H.264
// file, taken exactly and fast through one snapshot handle and exactly by the
// quorvel command (`quorvel thumbs --exact`, several handles on worker
// threads), against ffmpegthumbnailer making the same 10 and the ffmpeg CLI
// with accurate seeking (one process per thumbnail each, as they are used).
// Prints the wall-clock times and the ratios.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvel.h"
#include "run_program.h"
#include "result_line.h"

namespace {

constexpr int kThumbs = 10;
constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kRounds = 3;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system CPU seconds of this process or of its waited-for children.
double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Figures {
    double wall = 1e9;
    double cpu = 1e9;
    void Keep(double w, double c) {
        wall = std::min(wall, w);
        cpu = std::min(cpu, c);
    }
};

// Thumbnail times: the middle of each 2-second tenth of the file. The key
// frames (every 1.92 s) fall at varying distances before them, and one
// follows each of them, which the peer's seek needs.
int ThumbSecond(int i) { return 2 * i + 1; }

double OurStrip(const std::string &input, const std::string &dir, int accurate) {
    const auto start = std::chrono::steady_clock::now();
    SnapshotCtx *ctx = kaToMediaSnapshotOpen(input.c_str());
    if (ctx == nullptr) {
        std::fprintf(stderr, "thumbs: open failed\n");
        std::exit(1);
    }
    for (int i = 0; i < kThumbs; ++i) {
        const std::string out = dir + "/ours_" + std::to_string(accurate) + "_" + std::to_string(i) + ".jpg";
        const int32_t rc = kaToMediaSnapshot(ctx, accurate, static_cast<uint64_t>(ThumbSecond(i)) * 1000000, kWidth,
                                             kHeight, out.c_str());
        if (rc != 1) {
            std::fprintf(stderr, "thumbs: picture %d failed: 0x%08X\n", i, static_cast<unsigned>(rc));
            std::exit(1);
        }
    }
    kaToMediaSnapshotClose(ctx);
    return Seconds(std::chrono::steady_clock::now() - start);
}

double PeerStrip(const std::string &input, const std::string &dir) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kThumbs; ++i) {
        char at[16];
        std::snprintf(at, sizeof at, "00:00:%02d", ThumbSecond(i));
        const std::string out = dir + "/peer_" + std::to_string(i) + ".jpg";
        if (!RunProgram({"ffmpegthumbnailer", "-i", input, "-o", out, "-s", std::to_string(kWidth), "-t", at})) {
            std::fprintf(stderr, "thumbs: ffmpegthumbnailer failed (is it installed?)\n");
            std::exit(1);
        }
    }
    return Seconds(std::chrono::steady_clock::now() - start);
}

// The exact strip as the command makes it: the same ten times (the middle
// of each tenth of the file), in one process.
double CommandStrip(const std::string &tool, const std::string &input, const std::string &dir) {
    const auto start = std::chrono::steady_clock::now();
    if (!RunProgram({tool, "thumbs", input, "--exact", "--count", std::to_string(kThumbs), "--width",
                     std::to_string(kWidth), "--out", dir + "/command"})) {
        std::fprintf(stderr, "thumbs: %s thumbs --exact failed\n", tool.c_str());
        std::exit(1);
    }
    return Seconds(std::chrono::steady_clock::now() - start);
}

// The ffmpeg CLI with accurate seeking (-ss before -i decodes from the key
// frame before the time and drops the pictures before it).
double CliStrip(const std::string &input, const std::string &dir) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kThumbs; ++i) {
        const std::string out = dir + "/cli_" + std::to_string(i) + ".jpg";
        if (!RunProgram({QUORVEL_FFMPEG_CLI, "-nostdin", "-y", "-accurate_seek", "-ss", std::to_string(ThumbSecond(i)),
                         "-i", input, "-frames:v", "1", "-s", std::to_string(kWidth) + "x" + std::to_string(kHeight),
                         out})) {
            std::fprintf(stderr, "thumbs: the ffmpeg CLI failed\n");
            std::exit(1);
        }
    }
    return Seconds(std::chrono::steady_clock::now() - start);
}

// The quorvel command of the same build tree (BUILD/tools/quorvel beside
// BUILD/bench/bench_thumbs), or QUORVEL_TOOL.
std::string ToolPath() {
    if (const char *tool = std::getenv("QUORVEL_TOOL")) {
        return tool;
    }
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path().parent_path() / "tools" / "quorvel").string();
}

}  // namespace

int main() {
    char pattern[] = "/tmp/quorvel-bench-thumbs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string input = dir + "/input_1080p_20s.mp4";
    std::printf("thumbs: making %s\n", input.c_str());
    if (!RunProgram({QUORVEL_FFMPEG_CLI, "-nostdin", "-y", "-f", "lavfi", "-i",
              "testsrc2=size=1920x1080:rate=25:duration=20", "-c:v", "libx264", "-preset", "veryfast", "-g", "48",
              "-pix_fmt", "yuv420p", input})) {
        std::fprintf(stderr, "thumbs: could not make the input\n");
        return 1;
    }
    // Best of a few rounds for each, alternating, so that caches and clock
    // changes treat both alike.
    const std::string tool = ToolPath();
    Figures exact;
    Figures fast;
    Figures peer;
    Figures command;
    Figures cli;
    for (int round = 0; round < kRounds; ++round) {
        double cpu = CpuSeconds(RUSAGE_SELF);
        double wall = OurStrip(input, dir, 1);
        exact.Keep(wall, CpuSeconds(RUSAGE_SELF) - cpu);
        cpu = CpuSeconds(RUSAGE_SELF);
        wall = OurStrip(input, dir, 0);
        fast.Keep(wall, CpuSeconds(RUSAGE_SELF) - cpu);
        cpu = CpuSeconds(RUSAGE_CHILDREN);
        wall = PeerStrip(input, dir);
        peer.Keep(wall, CpuSeconds(RUSAGE_CHILDREN) - cpu);
        cpu = CpuSeconds(RUSAGE_CHILDREN);
        wall = CommandStrip(tool, input, dir);
        command.Keep(wall, CpuSeconds(RUSAGE_CHILDREN) - cpu);
        cpu = CpuSeconds(RUSAGE_CHILDREN);
        wall = CliStrip(input, dir);
        cli.Keep(wall, CpuSeconds(RUSAGE_CHILDREN) - cpu);
    }
    std::printf("thumbs: %d thumbnails %dx%d of a 20 s 1080p H.264 file (best of %d)\n", kThumbs, kWidth, kHeight,
                kRounds);
    std::printf("thumbs: exact strip       %.3f s wall, %.3f s CPU\n", exact.wall, exact.cpu);
    std::printf("thumbs: fast strip        %.3f s wall, %.3f s CPU\n", fast.wall, fast.cpu);
    std::printf("thumbs: command exact     %.3f s wall, %.3f s CPU (quorvel thumbs --exact)\n", command.wall,
                command.cpu);
    std::printf("thumbs: ffmpegthumbnailer %.3f s wall, %.3f s CPU\n", peer.wall, peer.cpu);
    std::printf("thumbs: ffmpeg -ss -i     %.3f s wall, %.3f s CPU (accurate seeking)\n", cli.wall, cli.cpu);
    std::printf("thumbs: ratio exact / ffmpegthumbnailer = %.3f wall, %.3f CPU (target <= 0.3)\n",
                exact.wall / peer.wall, exact.cpu / peer.cpu);
    std::printf("thumbs: ratio fast / ffmpegthumbnailer  = %.3f wall, %.3f CPU (target <= 0.15)\n",
                fast.wall / peer.wall, fast.cpu / peer.cpu);
    std::printf("thumbs: ratio command exact / ffmpegthumbnailer = %.3f wall (target <= 0.3)\n",
                command.wall / peer.wall);
    std::printf("thumbs: ratio command exact / ffmpeg CLI        = %.3f wall (target <= 0.15)\n",
                command.wall / cli.wall);
    PrintResult("thumbs: 10 exact, one handle, vs ffmpegthumbnailer (wall)", exact.wall, peer.wall, "s", "-");
    PrintResult("thumbs: quorvel thumbs --exact vs ffmpegthumbnailer (wall)", command.wall, peer.wall, "s", "<= 0.3");
    PrintResult("thumbs: quorvel thumbs --exact vs ffmpeg -ss -i (wall)", command.wall, cli.wall, "s", "<= 0.15");
    PrintResult("thumbs: 10 fast vs ffmpegthumbnailer (wall)", fast.wall, peer.wall, "s", "<= 0.15");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
