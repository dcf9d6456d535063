// Lip sync at the outputs: how far each picture on the screen is from its
// sound leaving the device. The clips (made with the ffmpeg CLI) are dark and
// silent but for one white picture and the start of a 1 kHz tone at every
// whole second from 1 s on, at the same timestamp. Every picture carries its
// frame number as a bar code. A preloaded probe (preload/lipsync_probe.cpp)
// records in the project's host and in ffplay alike when each picture is
// presented and when each tone's first sample reaches the device; the
// offset picture minus sound is reported per event (median, p95 and worst of
// its size), with the pictures never shown.
//
// Cases: 25 fps and 60 fps with stereo sound, 25 fps with 5.1 sound (all
// three against ffplay), speed 2.0 and 0.5 (the project only: ffplay has no
// speed), and an external audio track at speed 1.0 (ffplay plays the same
// two files through a lavfi graph) and at 1.5 (the project only; its figure
// is the offset of the last event, the drift over the clip).
//
//   bench_lipsync [seconds [repeats [case...]]]    (60 s, 1 repeat; DISPLAY)
//   cases: 25fps 60fps 5.1 speed2 speed0.5 track track1.5
//   QUORVEL_LIPSYNC_EVENTS=1   also prints each run's offsets, event by event
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvel.h"
#include "result_line.h"
#include "run_program.h"
#include "statistics.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// The picture source: dark, white at every whole second from 1 s on, and the
// frame number in 13 boxes along the bottom (see the probe).
std::string PictureGraph(int rate, int seconds) {
    std::string graph = "color=c=0x101010:s=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                        ":r=" + std::to_string(rate) + ":d=" + std::to_string(seconds) +
                        ",drawbox=x=0:y=0:w=iw:h=ih:c=white:t=fill:enable='gte(n\\," + std::to_string(rate) +
                        ")*not(mod(n\\," + std::to_string(rate) + "))'" +
                        ",drawbox=x=0:y=ih*7/8:w=iw:h=ih/8:c=black:t=fill";
    for (int bit = 0; bit < 13; ++bit) {
        graph += ",drawbox=x=" + std::to_string(bit) + "*iw/16:y=ih*7/8:w=iw/16:h=ih/8:c=white:t=fill:enable='mod(floor(n/" +
                 std::to_string(1 << bit) + ")\\,2)'";
    }
    return graph;
}

// The sound: a 1 kHz tone of 100 ms at every whole second from 1 s on.
std::string ToneGraph(int seconds, const char *layout) {
    return std::string("aevalsrc=exprs='0.4*sin(2*PI*1000*t)*gte(t\\,1)*lt(mod(t\\,1)\\,0.1)':s=48000:c=") + layout +
           ":d=" + std::to_string(seconds);
}

std::string SilenceGraph(int seconds) {
    return "anullsrc=r=48000:cl=stereo,atrim=duration=" + std::to_string(seconds);
}

bool MakeClip(const std::string &path, int rate, int seconds, const std::string &sound) {
    return RunProgram({QUORVEL_FFMPEG_CLI, "-nostdin", "-y", "-f", "lavfi", "-i", PictureGraph(rate, seconds), "-f",
                       "lavfi", "-i", sound, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g",
                       std::to_string(2 * rate), "-c:a", "aac", "-b:a", "192k", "-shortest", path});
}

bool MakeTrack(const std::string &path, int seconds) {
    return RunProgram({QUORVEL_FFMPEG_CLI, "-nostdin", "-y", "-f", "lavfi", "-i", ToneGraph(seconds, "stereo"), "-c:a",
                       "aac", "-b:a", "192k", path});
}

// The project in a process of its own: a 960x540 host window, the file played
// to its end at the speed, with the external track when one is given.
int PlayWithProject(const char *file, double speed, const char *track, double bound_seconds) {
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return 2;
    }
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 960, 540, 0,
                                              BlackPixel(display, screen), BlackPixel(display, screen));
    XMapWindow(display, window);
    XSync(display, False);
    int result = 0;
    PlayerCtx *player = Quorvel_Create(static_cast<QuorvelWindow>(window));
    if (player == nullptr || Quorvel_OpenFile(player, file) != 0 ||
        (speed != 1.0 && Quorvel_SetSpeed(player, speed) != 0) ||
        (track != nullptr && Quorvel_SetAudioPath(player, track) != 0) || Quorvel_Play(player) != 0) {
        result = 3;
    } else {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<long>(bound_seconds * 1000.0));
        while (Quorvel_GetStatus(player) != QUORVEL_STATE_STOPPED) {
            if (std::chrono::steady_clock::now() > until) {
                result = 4;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (player != nullptr) {
        Quorvel_Close(player);
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return result;
}

// A player run in a child with the probe preloaded; false when it failed or
// outlived the bound (it is then ended).
bool RunProbed(const std::vector<std::string> &arguments, const std::string &probe, const std::string &records,
               double bound_seconds) {
    std::remove(records.c_str());
    const std::vector<std::string> environment = {"LD_PRELOAD=" + probe, "QUORVEL_LIPSYNC_FILE=" + records,
                                                  "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/dev/null"};
    std::vector<char *> argv = ArgvOf(arguments);
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        for (const std::string &entry : environment) {
            putenv(const_cast<char *>(entry.c_str()));
        }
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(bound_seconds * 1000.0));
    int status = 0;
    bool ended = false;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            ended = true;
            break;
        }
        if (done < 0) {
            return false;
        }
        if (std::chrono::steady_clock::now() > until) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        // Past its bound: asked to end (ffplay writes its records on the way
        // out), then made to.
        kill(pid, SIGTERM);
        for (int i = 0; i < 60 && waitpid(pid, &status, WNOHANG) != pid; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Outcome {
    bool ran = false;
    int events = 0;            // marked seconds in the clip
    int paired = 0;            // with both a shown white picture and a tone
    int tones = 0;
    int white_missing = 0;     // marked pictures never shown
    int dropped = 0;           // pictures of the clip never shown
    int pictures = 0;          // of the clip
    double median_ms = NAN;    // picture minus sound
    double p95_ms = NAN;       // of the size
    double worst_ms = NAN;     // the largest size, with its sign
    double first_ms = NAN;
    double last_ms = NAN;
    double upload_ms = NAN;    // median from a white picture's upload to its present
    int device_frames = 0;
    int device_rate = 0;
    std::vector<double> offsets_ms;  // per paired event, in order
};

// Reads the probe's records. The k-th tone heard is the sound of second k (the
// sound is played in order); a white picture's second is its frame number
// over the rate.
Outcome Analyse(const std::string &records, int rate, int seconds) {
    Outcome outcome;
    outcome.events = seconds - 1;
    outcome.pictures = rate * seconds;
    std::ifstream in(records);
    if (!in) {
        return outcome;
    }
    std::vector<double> tones;
    std::map<int, double> white;  // second -> shown
    std::vector<double> upload_to_present;
    std::vector<bool> shown(static_cast<size_t>(outcome.pictures), false);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "audio") {
            unsigned format = 0;
            int channels = 0;
            fields >> outcome.device_rate >> channels >> outcome.device_frames >> format;
        } else if (kind == "tone") {
            double at = 0.0;
            fields >> at;
            tones.push_back(at);
        } else if (kind == "picture") {
            int frame = -1;
            double at = 0.0;
            int is_white = 0;
            double uploaded = 0.0;
            fields >> frame >> at >> is_white >> uploaded;
            if (frame >= 0 && frame < outcome.pictures) {
                shown[static_cast<size_t>(frame)] = true;
                if (is_white != 0 && frame % rate == 0 && frame > 0) {
                    white.emplace(frame / rate, at);
                    upload_to_present.push_back((at - uploaded) * 1000.0);
                }
            }
        }
    }
    outcome.ran = true;
    outcome.tones = static_cast<int>(tones.size());
    outcome.dropped = static_cast<int>(std::count(shown.begin(), shown.end(), false));
    std::vector<double> offsets;
    std::vector<double> sizes;
    for (int second = 1; second <= outcome.events; ++second) {
        const auto picture = white.find(second);
        if (picture == white.end()) {
            ++outcome.white_missing;
            continue;
        }
        if (second > static_cast<int>(tones.size())) {
            continue;
        }
        const double offset = (picture->second - tones[static_cast<size_t>(second - 1)]) * 1000.0;
        if (offsets.empty()) {
            outcome.first_ms = offset;
        }
        outcome.last_ms = offset;
        offsets.push_back(offset);
        sizes.push_back(std::fabs(offset));
        if (std::isnan(outcome.worst_ms) || std::fabs(offset) > std::fabs(outcome.worst_ms)) {
            outcome.worst_ms = offset;
        }
    }
    outcome.paired = static_cast<int>(offsets.size());
    outcome.offsets_ms = offsets;
    outcome.upload_ms = Percentile(upload_to_present, 0.5);
    outcome.median_ms = Percentile(offsets, 0.5);
    outcome.p95_ms = Percentile(sizes, 0.95);
    return outcome;
}

struct Case {
    std::string name;
    std::string clip;
    int rate;
    double speed;
    std::string track;       // external audio track, or empty
    bool with_peer;
};

void PrintOutcome(const char *who, int run, const Outcome &o) {
    if (!o.ran) {
        std::printf("  run %d %-7s did not run\n", run, who);
        return;
    }
    std::printf(
        "  run %d %-7s median %+8.2f ms  p95 %7.2f ms  worst %+8.2f ms  first %+8.2f  last %+8.2f  "
        "paired %d/%d  tones %d  white missing %d  dropped %d/%d  upload to present %.2f ms  "
        "(device %d frames at %d Hz)\n",
        run, who, o.median_ms, o.p95_ms, o.worst_ms, o.first_ms, o.last_ms, o.paired, o.events, o.tones,
        o.white_missing, o.dropped, o.pictures, o.upload_ms, o.device_frames, o.device_rate);
    if (std::getenv("QUORVEL_LIPSYNC_EVENTS") != nullptr) {
        std::printf("    offsets (ms):");
        for (const double offset : o.offsets_ms) {
            std::printf(" %+.1f", offset);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

double MedianOf(const std::vector<Outcome> &runs, double Outcome::*field, bool size) {
    std::vector<double> values;
    for (const Outcome &o : runs) {
        if (o.ran && !std::isnan(o.*field)) {
            values.push_back(size ? std::fabs(o.*field) : o.*field);
        }
    }
    return Percentile(values, 0.5);
}

double MedianDropped(const std::vector<Outcome> &runs) {
    std::vector<double> values;
    for (const Outcome &o : runs) {
        if (o.ran) {
            values.push_back(o.dropped);
        }
    }
    return Percentile(values, 0.5);
}

void PrintOursOnly(const std::string &figure, double ours, const char *unit, const char *target) {
    std::printf("RESULT\t%s\t%.4g %s\t-\t-\t%s\n", figure.c_str(), ours, unit, target);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 6 && std::strcmp(argv[1], "--play") == 0) {
        return PlayWithProject(argv[2], std::atof(argv[3]), argv[4][0] != '\0' ? argv[4] : nullptr,
                               std::atof(argv[5]));
    }
    const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 60;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    std::vector<std::string> wanted;
    for (int i = 3; i < argc; ++i) {
        wanted.emplace_back(argv[i]);
    }
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "bench_lipsync needs an X server (DISPLAY)\n");
        return 2;
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        return 2;
    }
    const std::string probe = QUORVEL_LIPSYNC_PROBE;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quorvel-bench-lipsync";
    std::filesystem::create_directories(dir);
    const std::string tag = "_" + std::to_string(seconds) + "s";
    const std::string clip25 = (dir / ("tone25" + tag + ".mp4")).string();
    const std::string clip60 = (dir / ("tone60" + tag + ".mp4")).string();
    const std::string clip51 = (dir / ("tone25_51" + tag + ".mp4")).string();
    const std::string mute25 = (dir / ("mute25" + tag + ".mp4")).string();
    const std::string track = (dir / ("tone" + tag + ".m4a")).string();
    const bool made = (std::filesystem::exists(clip25) || MakeClip(clip25, 25, seconds, ToneGraph(seconds, "stereo"))) &&
                      (std::filesystem::exists(clip60) || MakeClip(clip60, 60, seconds, ToneGraph(seconds, "stereo"))) &&
                      (std::filesystem::exists(clip51) || MakeClip(clip51, 25, seconds, ToneGraph(seconds, "5.1"))) &&
                      (std::filesystem::exists(mute25) || MakeClip(mute25, 25, seconds, SilenceGraph(seconds))) &&
                      (std::filesystem::exists(track) || MakeTrack(track, seconds));
    if (!made) {
        std::fprintf(stderr, "cannot make the inputs with %s\n", QUORVEL_FFMPEG_CLI);
        return 1;
    }

    const std::vector<Case> cases = {
        {"25fps", clip25, 25, 1.0, "", true},      {"60fps", clip60, 60, 1.0, "", true},
        {"5.1", clip51, 25, 1.0, "", true},        {"speed2", clip25, 25, 2.0, "", false},
        {"speed0.5", clip25, 25, 0.5, "", false},  {"track", mute25, 25, 1.0, track, true},
        {"track1.5", mute25, 25, 1.5, track, false},
    };
    const std::string records = (dir / ("records_" + std::to_string(getpid()) + ".txt")).string();
    int measured = 0;
    std::printf("lip sync at the outputs over %d s: picture shown minus its tone heard, %d run(s) per case\n", seconds,
                repeats);
    for (const Case &c : cases) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) {
            continue;
        }
        const double bound = seconds / c.speed + 30.0;
        std::printf("%s: %s at speed %.2g%s%s\n", c.name.c_str(), std::filesystem::path(c.clip).filename().c_str(),
                    c.speed, c.track.empty() ? "" : " with the track ",
                    c.track.empty() ? "" : std::filesystem::path(c.track).filename().c_str());
        std::vector<Outcome> ours;
        std::vector<Outcome> peer;
        for (int run = 1; run <= repeats; ++run) {
            RunProbed({self, "--play", c.clip, std::to_string(c.speed), c.track, std::to_string(bound)}, probe,
                      records, bound + 10.0);
            ours.push_back(Analyse(records, c.rate, seconds));
            PrintOutcome("project", run, ours.back());
            if (!c.with_peer) {
                continue;
            }
            std::vector<std::string> ffplay = {"ffplay", "-hide_banner", "-loglevel", "error", "-nostats",
                                               "-autoexit", "-x", "960", "-y", "540"};
            if (c.track.empty()) {
                ffplay.push_back(c.clip);
            } else {
                // The picture from the clip and the sound from the track, each
                // on its own timestamps.
                ffplay.insert(ffplay.end(), {"-f", "lavfi", "movie=filename=" + c.clip + "[out0];amovie=filename=" +
                                                                c.track + "[out1]"});
            }
            RunProbed(ffplay, probe, records, bound + 10.0);
            peer.push_back(Analyse(records, c.rate, seconds));
            PrintOutcome("ffplay", run, peer.back());
        }
        const double median = MedianOf(ours, &Outcome::median_ms, false);
        const double p95 = MedianOf(ours, &Outcome::p95_ms, false);
        const double worst = MedianOf(ours, &Outcome::worst_ms, true);
        std::printf("  median of runs: project median %+.2f ms p95 %.2f ms worst %.2f ms dropped %.0f", median, p95,
                    worst, MedianDropped(ours));
        if (c.with_peer) {
            std::printf(" | ffplay median %+.2f ms p95 %.2f ms worst %.2f ms dropped %.0f",
                        MedianOf(peer, &Outcome::median_ms, false), MedianOf(peer, &Outcome::p95_ms, false),
                        MedianOf(peer, &Outcome::worst_ms, true), MedianDropped(peer));
        }
        std::printf("\n");
        std::fflush(stdout);
        ++measured;
        const std::string figure = "lipsync " + c.name + " picture - sound";
        if (c.name == "track1.5") {
            PrintOursOnly(figure + ", |offset| at the end", MedianOf(ours, &Outcome::last_ms, true), "ms",
                          "<= 20 ms");
            continue;
        }
        if (!c.with_peer) {
            PrintOursOnly(figure + ", |median|", std::fabs(median), "ms", "-");
            PrintOursOnly(figure + ", p95", p95, "ms", "<= 20 ms");
            continue;
        }
        const char *median_target = c.name == "track" ? "-" : "<= 5 ms, < peer";
        const char *p95_target = c.name == "track" ? "-" : "<= 15 ms, < peer";
        PrintResult((figure + ", |median|").c_str(), std::fabs(median),
                    std::fabs(MedianOf(peer, &Outcome::median_ms, false)), "ms", median_target);
        PrintResult((figure + ", p95").c_str(), p95, MedianOf(peer, &Outcome::p95_ms, false), "ms", p95_target);
        PrintResult((figure + ", worst").c_str(), worst, MedianOf(peer, &Outcome::worst_ms, true), "ms", "-");
        if (c.rate == 60) {
            PrintResult((figure + ", pictures dropped").c_str(), MedianDropped(ours), MedianDropped(peer), "pictures",
                        "<= peer");
        }
    }
    std::remove(records.c_str());
    return measured == 0 ? 1 : 0;
}
