// Opening a file for its information: Quorvel_GetFileInfo against
// "ffprobe -v quiet -show_format -show_streams" on the same 1080p H.264/AAC
// file. Prints the median of repeated runs of each and their ratio; ffprobe's
// time includes starting its process, so its bare start-up ("ffprobe
// -version") is printed too, with the ratio against ffprobe without it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "quorvel.h"
#include "run_program.h"
#include "result_line.h"

namespace {

constexpr int kRuns = 21;

double NowMs() {
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}


template <typename Step>
double MedianMs(Step step) {
    step();  // warm the caches
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const double start = NowMs();
        step();
        times.push_back(NowMs() - start);
    }
    return Median(times);
}

void SilentLog(void *, int, const char *, va_list) {}

}  // namespace

int main() {
    const std::string ffmpeg = QUORVEL_FFMPEG_CLI;
    const std::string ffprobe = std::filesystem::path(ffmpeg).parent_path() / "ffprobe";
    char pattern[] = "/tmp/quorvel-bench-open-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string input = dir + "/h264_aac_1080p.mp4";
    std::printf("making %s\n", input.c_str());
    if (!RunProgram({ffmpeg, "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=5", "-f",
              "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=5", "-c:v", "libx264", "-preset",
              "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-shortest", input})) {
        std::fprintf(stderr, "could not make the input\n");
        return 1;
    }

    // The engine logs at debug level; the peer runs with -v quiet.
    av_log_set_callback(SilentLog);
    bool ok = true;
    const double ours = MedianMs([&] {
        int64_t duration = 0;
        AudioTrackInfo audio;
        VideoTrackInfo video;
        ok = ok && Quorvel_GetFileInfo(input.c_str(), &duration, &audio, &video) == 0 && duration > 0;
    });
    const double peer =
        MedianMs([&] { ok = ok && RunProgram({ffprobe, "-v", "quiet", "-show_format", "-show_streams", input}); });
    const double startup = MedianMs([&] { ok = ok && RunProgram({ffprobe, "-version"}); });
    std::filesystem::remove_all(dir);
    if (!ok) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }

    std::printf("median of %d runs, 1920x1080 H.264/AAC, 5 s\n", kRuns);
    std::printf("%-46s %9.2f ms\n", "Quorvel_GetFileInfo", ours);
    std::printf("%-46s %9.2f ms\n", "ffprobe -v quiet -show_format -show_streams", peer);
    std::printf("%-46s %9.2f ms\n", "ffprobe -version (process start-up)", startup);
    std::printf("%-46s %9.3f (target <= 1.0)\n", "ratio GetFileInfo / ffprobe", ours / peer);
    PrintResult("open: Quorvel_GetFileInfo vs ffprobe (1080p)", ours, peer, "ms", "<= 1.0");
    if (peer > startup) {
        std::printf("%-46s %9.3f\n", "ratio GetFileInfo / (ffprobe - start-up)", ours / (peer - startup));
    }
    return 0;
}
