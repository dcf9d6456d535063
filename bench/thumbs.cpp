// Thumbnail strip: 10 pictures 320 pixels wide across a 20 s 1080p H.264
// file, taken exactly and fast through one snapshot handle, against
// ffmpegthumbnailer making the same 10 (one process per thumbnail, as it is
// used). Prints the wall-clock times and the ratios.
#include <stdlib.h>
#include <sys/resource.h>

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
    Figures exact;
    Figures fast;
    Figures peer;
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
    }
    std::printf("thumbs: %d thumbnails %dx%d of a 20 s 1080p H.264 file (best of %d)\n", kThumbs, kWidth, kHeight,
                kRounds);
    std::printf("thumbs: exact strip       %.3f s wall, %.3f s CPU\n", exact.wall, exact.cpu);
    std::printf("thumbs: fast strip        %.3f s wall, %.3f s CPU\n", fast.wall, fast.cpu);
    std::printf("thumbs: ffmpegthumbnailer %.3f s wall, %.3f s CPU\n", peer.wall, peer.cpu);
    std::printf("thumbs: ratio exact / ffmpegthumbnailer = %.3f wall, %.3f CPU (target <= 0.3)\n",
                exact.wall / peer.wall, exact.cpu / peer.cpu);
    std::printf("thumbs: ratio fast / ffmpegthumbnailer  = %.3f wall, %.3f CPU (target <= 0.15)\n",
                fast.wall / peer.wall, fast.cpu / peer.cpu);
    PrintResult("thumbs: 10 exact vs ffmpegthumbnailer (wall)", exact.wall, peer.wall, "s", "<= 0.3");
    PrintResult("thumbs: 10 fast vs ffmpegthumbnailer (wall)", fast.wall, peer.wall, "s", "<= 0.15");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
