// A/V sync: for every picture the engine hands over, the difference between
// its presentation time and the audio clock at that moment, over a 60 s
// 25 fps file played headless (frame callback, push-mode audio). Prints the
// median and the 95th percentile, and the same figures of ffplay's own A-V
// readout on the same file as the peer (needs an X display; skipped without).
//
//   bench_sync [seconds]     length of the generated file, 60 by default
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/open_source.h"
#include "result_line.h"
#include "run_program.h"
#include "statistics.h"

namespace {

struct SyncRecorder {
    MediaCtx *media = nullptr;
    std::mutex mutex;
    std::vector<double> differences_ms;   // absolute
    double signed_sum_ms = 0.0;           // picture minus audio, summed
    bool ended = false;
};

int32_t OnPicture(const PictureRecord *picture, void *user) {
    auto *recorder = static_cast<SyncRecorder *>(user);
    const double audio = recorder->media->stream->audio_clock.load();
    const double difference = static_cast<double>(picture->pts) / 1000000.0 - audio;
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->differences_ms.push_back(std::fabs(difference) * 1000.0);
    recorder->signed_sum_ms += difference * 1000.0;
    return 0;
}

int32_t DiscardAudio(const uint8_t *, int32_t, void *) { return 0; }

void OnStatus(int32_t code, void *, void *user) {
    if (code == QUORVEL_STATUS_STOPPED) {
        auto *recorder = static_cast<SyncRecorder *>(user);
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->ended = true;
    }
}

bool MakeInput(const std::string &path, int seconds) {
    const std::string length = std::to_string(seconds);
    return RunProgram({QUORVEL_FFMPEG_CLI, "-nostdin", "-y", "-f", "lavfi", "-i",
                       "testsrc2=size=640x360:rate=25:duration=" + length, "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=48000:duration=" + length, "-ac", "2", "-c:v", "libx264",
                       "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "50", "-c:a", "aac", "-b:a",
                       "96k", "-shortest", path});
}

// The engine's differences over the whole file.
std::vector<double> MeasureEngine(const std::string &path, int seconds) {
    SyncRecorder recorder;
    recorder.media = EngineCreate();
    if (recorder.media == nullptr) {
        return {};
    }
    MediaCtx *media = recorder.media;
    av_log_set_level(AV_LOG_ERROR);
    media->frame_mode = kFrameModeBgra;
    media->frame_callback = OnPicture;
    media->audio_sink = DiscardAudio;
    media->callback_user = &recorder;
    media->status_callback = OnStatus;
    media->status_user = &recorder;
    if (EngineOpen(path.c_str(), media) != 0 || EnginePlay(media) != 0) {
        EngineDestroy(media);
        return {};
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 20);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            if (recorder.ended) {
                break;
            }
        }
        if (std::chrono::steady_clock::now() > until) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    media->abort_request = kAbortHostStop;
    EngineStop(media);
    EngineDestroy(media);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    if (!recorder.differences_ms.empty()) {
        std::printf("engine   mean of picture - audio %+.2f ms\n",
                    recorder.signed_sum_ms / static_cast<double>(recorder.differences_ms.size()));
    }
    return recorder.differences_ms;
}

// ffplay's status line readings "A-V: x.xxx" over the same file.
std::vector<double> MeasureFfplay(const std::string &path) {
    if (std::getenv("DISPLAY") == nullptr) {
        return {};
    }
    setenv("SDL_AUDIODRIVER", "disk", 0);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 0);
    int out[2] = {-1, -1};
    if (pipe(out) != 0) {
        return {};
    }
    const std::vector<std::string> arguments = {"ffplay", "-hide_banner", "-autoexit", "-x", "640", "-y", "360", path};
    std::vector<char *> argv = ArgvOf(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::vector<double> values;
    if (spawned != 0) {
        close(out[0]);
        return values;
    }
    // The status line is rewritten in place: readings end in a carriage return.
    std::string line;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\r' || buffer[i] == '\n') {
                const size_t at = line.find("A-V:");
                if (at != std::string::npos) {
                    values.push_back(std::fabs(std::atof(line.c_str() + at + 4)) * 1000.0);
                }
                line.clear();
            } else {
                line.push_back(buffer[i]);
            }
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return values;
}

void Print(const char *who, const std::vector<double> &values) {
    std::printf("%-8s samples %6zu  median %7.2f ms  p95 %7.2f ms\n", who, values.size(),
                Percentile(values, 0.5), Percentile(values, 0.95));
}

}  // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quorvel-bench-sync";
    std::filesystem::create_directories(dir);
    const std::string input = (dir / ("sync_" + std::to_string(seconds) + "s.mp4")).string();
    if (!std::filesystem::exists(input) && !MakeInput(input, seconds)) {
        std::fprintf(stderr, "cannot make the input with %s\n", QUORVEL_FFMPEG_CLI);
        return 1;
    }
    std::printf("A/V sync over %d s at 25 fps: |picture time - audio clock| at hand-over\n", seconds);
    const std::vector<double> engine = MeasureEngine(input, seconds);
    if (engine.empty()) {
        std::fprintf(stderr, "the engine did not play %s\n", input.c_str());
        return 1;
    }
    Print("engine", engine);
    const double median = Percentile(engine, 0.5);
    const double p95 = Percentile(engine, 0.95);
    const std::vector<double> peer = MeasureFfplay(input);
    if (peer.empty()) {
        std::printf("ffplay   not measured (no X display or no ffplay)\n");
    } else {
        Print("ffplay", peer);
    }
    const double peer_median = peer.empty() ? 0.0 : Percentile(peer, 0.5);
    const double peer_p95 = peer.empty() ? 0.0 : Percentile(peer, 0.95);
    PrintResult("A/V sync |picture - audio clock|, median", median, peer_median, "ms", "-");
    PrintResult("A/V sync |picture - audio clock|, p95", p95, peer_p95, "ms", "p95 <= 20 ms");
    return 0;
}
