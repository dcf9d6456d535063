// A long random run of the player and media snapshot calls over the test
// fixtures and a loopback HTTP source, for the sanitizers to judge, with the
// resident memory sampled every second. Among the random calls are patterns
// that have hidden faults before: a seek or a pause right as a run ends by
// itself, opens of sources of other kinds (a missing one among them), an
// external audio track on a server that never answers, and a media snapshot
// handle beside one whose server never answers, and files that are no regular
// file or whose claims would ask for unbounded memory.
//
//   quorvel_soak SECONDS [SEED]
//   quorvel_soak --wall SECONDS [SEED]    16 players in one host window
//                                         (wall_soak.h)
//
// Prints one "rss" line per second. What a second's sample shows depends on
// what happens to be open then (decoders, queues, renderer), so the growth is
// judged at quiet points as well: right after a close, when no player or
// snapshot is alive, the allocator's free pages are handed back and the
// resident memory is read again, with the bytes the heap has handed out
// ("quiet" lines). At the end it prints the median quiet sample of the window
// starting at the one-sixth mark and of the last window (each a thirtieth of
// the run, at least 10 s), and their difference. Exit status 0 when the run
// completed; a call that has not returned after two minutes is named and the
// program aborts.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorvel.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/large_subtitles.h"
#include "support/x11_window.h"
#include "soak_support.h"
#include "wall_soak.h"

namespace {

std::atomic<int> g_pictures{0};

// What the run is doing, for the watchdog: the call in progress and a count
// that moves on with every call made.
std::atomic<const char *> g_call{"start"};
std::atomic<long> g_progress{0};
std::atomic<bool> g_finished{false};

// Ends the program when one call has not returned for two minutes: a hang is
// a finding, and a stuck run would otherwise never end.
void Watchdog() {
    long last = -1;
    auto since = std::chrono::steady_clock::now();
    while (!g_finished.load()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long now = g_progress.load();
        if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > std::chrono::minutes(2)) {
            std::fprintf(stderr, "soak: %s has not returned for two minutes\n", g_call.load());
            std::fflush(stderr);
            std::abort();
        }
    }
}

// Marks the start of a call.
void Calling(const char *name) {
    g_call.store(name);
    g_progress.fetch_add(1);
}

void OnPicture(int32_t, int32_t, int32_t, const uint8_t *, int64_t, void *) { g_pictures.fetch_add(1); }
void OnStatus(int32_t, void *, void *) {}

// Calls the host thread makes right as the run of a short file ends by
// itself: the engine's own stop is then under way on its demux thread.
void PlayToTheEnd(PlayerCtx *player, const std::string &path, bool pause_at_the_end) {
    Calling("Quorvel_OpenFile (short file)");
    if (Quorvel_OpenFile(player, path.c_str()) != 0 || Quorvel_Play(player) != 0) {
        return;
    }
    Calling(pause_at_the_end ? "Quorvel_Pause/Quorvel_Play at the end" : "Quorvel_Seek at the end");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (Quorvel_GetStatus(player) != QUORVEL_STATE_STOPPED && std::chrono::steady_clock::now() < end) {
        if (pause_at_the_end) {
            Quorvel_Pause(player);
            Quorvel_Play(player);
        } else {
            std::this_thread::yield();
        }
    }
    if (!pause_at_the_end) {
        Quorvel_Seek(player, 300000);
    }
    Calling("Quorvel_Stop after the end");
    Quorvel_Stop(player);
}

// Opens of sources of other kinds one after the other, a missing one among
// them: each describes only its own source.
void OpenOtherKinds(PlayerCtx *player, const std::vector<std::string> &paths) {
    for (const std::string &path : paths) {
        Calling("Quorvel_OpenFile (other kinds)");
        Quorvel_OpenFile(player, path.c_str());
        int32_t count = 0;
        Quorvel_GetAudioTrackInfo(player, nullptr, &count);
        Quorvel_GetDuration(player);
        Quorvel_Seek(player, 500000);
    }
    Calling("Quorvel_Play (other kinds)");
    Quorvel_Play(player);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Quorvel_Stop(player);
}

// An external audio track on a server that never answers: the host's calls
// must not wait for it.
void StalledAudioTrack(PlayerCtx *player, const std::string &media, const std::string &track) {
    HttpServer stalled(track);
    if (!stalled.Start()) {
        return;
    }
    stalled.StallResponses();
    Calling("Quorvel_SetAudioPath (stalled server)");
    if (Quorvel_OpenFile(player, media.c_str()) != 0) {
        return;
    }
    Quorvel_Play(player);
    Quorvel_SetAudioPath(player, stalled.Url("track.wav").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Calling("Quorvel_Pause (stalled track)");
    Quorvel_Pause(player);
    Calling("Quorvel_Play (stalled track)");
    Quorvel_Play(player);
    Calling("Quorvel_Stop (stalled track)");
    Quorvel_Stop(player);
    Quorvel_SetAudioPath(player, "");
    Calling("stopping the stalled server");
    stalled.Stop();
}

// Two media snapshot handles on two threads, one of them on a server that
// never answers: the other handle's calls go on.
void SnapshotBesideAStalledOne(const std::string &local, const std::string &remote_file) {
    HttpServer stalled(remote_file);
    if (!stalled.Start()) {
        return;
    }
    stalled.StallResponses();
    std::thread other([&] {
        SnapshotCtx *snapshot = kaToMediaSnapshotOpen(stalled.Url("stalled.mp4").c_str());
        if (snapshot != nullptr) {
            kaToMediaSnapshotClose(snapshot);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Calling("kaToMediaSnapshot calls beside a stalled handle");
    SnapshotCtx *snapshot = kaToMediaSnapshotOpen(local.c_str());
    if (snapshot != nullptr) {
        std::vector<uint8_t> pixels(96 * 64 * 4);
        kaToMediaSnapshotBGRA(snapshot, 1, 500000, 96, 64, pixels.data());
        kaToMediaSnapshotClose(snapshot);
    }
    Calling("stopping the stalled snapshot server");
    stalled.Stop();
    other.join();
}

// Files of the kinds a host is fed from anywhere: names that are no regular
// file (a named pipe, a directory) given as the media, the subtitle file and
// the external track, and media whose claimed shapes or subtitles would ask
// for unbounded memory. Every call returns; what they may take is bounded by
// the run's address-space limit (scripts/soak).
void HostileFiles(PlayerCtx *player, const std::vector<std::string> &odd, const std::string &pipe,
                  const std::string &folder, int choice) {
    switch (choice % 4) {
        case 0:
            Calling("Quorvel_OpenFile (a named pipe or a folder)");
            Quorvel_OpenFile(player, (choice & 4) != 0 ? pipe.c_str() : folder.c_str());
            break;
        case 1:
            Calling("Quorvel_SetSubtitle (a named pipe)");
            Quorvel_SetSubtitle(player, (pipe + ".srt").c_str());
            Calling("Quorvel_SetAudioPath (a named pipe)");
            Quorvel_SetAudioPath(player, (pipe + ".wav").c_str());
            break;
        default: {
            const std::string &path = odd[static_cast<size_t>(choice / 4) % odd.size()];
            Calling("kaToMediaSnapshot calls (odd media)");
            if (SnapshotCtx *snapshot = kaToMediaSnapshotOpen(path.c_str())) {
                std::vector<uint8_t> pixels(96 * 64 * 4);
                kaToMediaSnapshotBGRA(snapshot, choice & 1, 500000, 96, 64, pixels.data());
                kaToMediaSnapshotClose(snapshot);
            }
            Calling("Quorvel_OpenFile (odd media)");
            if (Quorvel_OpenFile(player, path.c_str()) == 0) {
                Quorvel_SetSubtitleRender(player, 1);
                Quorvel_SetSubtitleStreamIndex(player, 1);
                Calling("Quorvel_Play (odd media)");
                Quorvel_Play(player);
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                Calling("Quorvel_Stop (odd media)");
                Quorvel_Stop(player);
            }
            break;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::string(argv[1]) == "--wall") {
        return RunWallSoak(argc - 1, argv + 1);
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: quorvel_soak SECONDS [SEED]\n");
        return 2;
    }
    setenv("SDL_AUDIODRIVER", "disk", 0);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 0);
    TestWindow window(320, 240);
    if (!window.ok()) {
        std::fprintf(stderr, "soak: needs an X display\n");
        return 1;
    }
    HttpServer server(FixturePath("h264_aac_320x240_10s.mp4"));
    if (!server.Start()) {
        std::fprintf(stderr, "soak: the HTTP server did not start\n");
        return 1;
    }
    // A server that never answers: an external track on it stays being opened.
    HttpServer stalled(FixturePath("ext_track_880_2s.wav"));
    if (!stalled.Start()) {
        std::fprintf(stderr, "soak: the HTTP server did not start\n");
        return 1;
    }
    stalled.StallResponses();
    ScratchDir scratch;
    const std::vector<std::string> sources = {
        FixturePath("h264_aac_320x240_2s.mp4"), FixturePath("h264_aac_320x240_10s.mp4"),
        FixturePath("quadrants_rotated_320x180_2s.mp4"), FixturePath("ms_bframes_320x240.mp4"),
        FixturePath("open_tracks.mkv"), FixturePath("open_cover.mp3"), FixturePath("open_51.m4a"),
        FixturePath("quadrants_odd_321x181_1s.mkv"), FixturePath("video60s_audio1s.mp4"), server.Url("stream.mp4")};
    const std::vector<std::string> audioPaths = {FixturePath("ext_track_880_2s.wav"),
                                                 FixturePath("loader_1000_48k_51.m4a"), "",
                                                 stalled.Url("track.wav")};
    const std::string shortFile = FixturePath("ramp_sine440_2s_g12.mp4");
    const std::string cues = scratch.File("cues.srt");
    if (FILE *file = std::fopen(cues.c_str(), "w")) {
        std::fputs("1\n00:00:00,000 --> 00:00:01,000\nline\n\n", file);
        std::fclose(file);
    }
    const std::vector<std::string> otherKinds = {FixturePath("h264_aac_320x240_2s.mp4"), FixturePath("open_51.m4a"),
                                                 cues, scratch.File("missing.mp4"),
                                                 FixturePath("quadrants_odd_321x181_1s.mkv")};

    const std::string pipe = scratch.File("pipe");
    const std::string folder = scratch.File("folder.mp4");
    if (mkfifo(pipe.c_str(), 0600) != 0 || mkfifo((pipe + ".srt").c_str(), 0600) != 0 ||
        mkfifo((pipe + ".wav").c_str(), 0600) != 0 || mkdir(folder.c_str(), 0700) != 0) {
        std::fprintf(stderr, "soak: cannot make the named pipes\n");
        return 1;
    }
    // Besides the odd aspect, a stream of huge opaque bitmap subtitles.
    const std::string bitmaps = scratch.File("large_dvd_subtitles.mkv");
    if (!WriteLargeDvdSubtitles(FixturePath("pattern_tone_480x270_4s.mkv"), bitmaps, 36, 4000, 4.0)) {
        std::fprintf(stderr, "soak: cannot make the bitmap subtitle file\n");
        return 1;
    }
    const std::vector<std::string> odd = {FixturePath("hostile_aspect_1_255.avi"), bitmaps};

    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };

    std::vector<double> samples;
    std::vector<QuietSample> quiet;
    int nextSample = 0;
    long operations = 0;
    PlayerCtx *player = nullptr;
    std::thread watchdog(Watchdog);
    struct StopWatchdog {
        std::thread &thread;
        ~StopWatchdog() {
            g_finished.store(true);
            thread.join();
        }
    } stopWatchdog{watchdog};
    while (elapsed() < seconds) {
        if (elapsed() >= nextSample) {
            samples.push_back(ResidentMiB());
            std::printf("rss %4d s %8.1f MiB  (%ld calls)\n", nextSample, samples.back(), operations);
            std::fflush(stdout);
            ++nextSample;
        }
        if (player == nullptr) {
            Calling("Quorvel_Create");
            player = Quorvel_Create(window.handle());
            if (player == nullptr) {
                std::fprintf(stderr, "soak: Quorvel_Create failed\n");
                return 1;
            }
            Quorvel_SetStatusCallback(player, OnStatus, nullptr);
            if (pick(2) == 0) {
                Quorvel_SetDataCallBack(player, OnPicture, nullptr);
            }
            Calling("Quorvel_OpenFile");
            Quorvel_OpenFile(player, sources[pick(static_cast<int>(sources.size()))].c_str());
        }
        ++operations;
        switch (pick(20)) {
            case 0: Calling("Quorvel_OpenFile"); Quorvel_OpenFile(player, sources[pick(static_cast<int>(sources.size()))].c_str()); break;
            case 1: case 2: Calling("Quorvel_Play"); Quorvel_Play(player); break;
            case 3: Calling("Quorvel_Pause"); Quorvel_Pause(player); break;
            case 4: Calling("Quorvel_Seek"); Quorvel_Seek(player, static_cast<int64_t>(pick(12000)) * 1000); break;
            case 5: Calling("Quorvel_SetSpeed"); Quorvel_SetSpeed(player, 0.5 + pick(4) * 0.5); break;
            case 6: Calling("Quorvel_SetAngle"); Quorvel_SetAngle(player, pick(4) * 90); Quorvel_SetHFlip(player, pick(2)); break;
            case 7: Calling("Quorvel_SetBCS"); Quorvel_SetBCS(player, pick(200) - 100, pick(200) - 100, pick(200) - 100); break;
            case 8: Calling("Quorvel_Stop"); Quorvel_Stop(player); break;
            case 9: Calling("Quorvel_Snapshot"); Quorvel_Snapshot(player, scratch.File(pick(2) ? "shot.png" : "shot.bmp").c_str()); break;
            case 10: Calling("Quorvel_SetAudioPath"); Quorvel_SetAudioPath(player, audioPaths[pick(static_cast<int>(audioPaths.size()))].c_str()); break;
            case 11:
                Calling("Quorvel_Close");
                Quorvel_Close(player);
                player = nullptr;
                quiet.push_back(TakeQuietSample(elapsed()));
                std::printf("quiet %6.1f s %8.1f MiB, heap in use %.1f MiB\n", quiet.back().at, quiet.back().rss,
                            quiet.back().heap);
                break;
            case 12: {
                Calling("kaToMediaSnapshot calls");
                SnapshotCtx *snapshot = kaToMediaSnapshotOpen(sources[pick(static_cast<int>(sources.size()) - 1)].c_str());
                if (snapshot != nullptr) {
                    std::vector<uint8_t> pixels(96 * 64 * 4);
                    kaToMediaSnapshotBGRA(snapshot, pick(2), static_cast<uint64_t>(pick(3000)) * 1000, 96, 64,
                                          pixels.data());
                    kaToMediaSnapshotClose(snapshot);
                }
                break;
            }
            case 13: {
                Calling("Quorvel_StepFrame");
                Quorvel_StepFrame(player, pick(2) ? pick(4) + 1 : -pick(60) - 1);
                ChapterInfo chapters[4];
                int32_t count = 4;
                Quorvel_GetChapterInfo(player, chapters, &count);
                break;
            }
            case 14: PlayToTheEnd(player, shortFile, false); break;
            case 15: PlayToTheEnd(player, shortFile, true); break;
            case 16: OpenOtherKinds(player, otherKinds); break;
            case 17: StalledAudioTrack(player, sources[0], FixturePath("ext_track_880_2s.wav")); break;
            case 18: SnapshotBesideAStalledOne(sources[pick(5)], sources[1]); break;
            case 19: HostileFiles(player, odd, pipe, folder, pick(64)); break;
            default: {
                int64_t duration = 0;
                AudioTrackInfo audio{};
                VideoTrackInfo video{};
                Calling("Quorvel_GetFileInfo");
                Quorvel_GetFileInfo(sources[pick(static_cast<int>(sources.size()))].c_str(), &duration, &audio, &video);
                Quorvel_GetPlayTime(player);
                break;
            }
        }
        Calling("nothing");
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + pick(300)));
    }
    if (player != nullptr) {
        Calling("Quorvel_Close");
        Quorvel_Close(player);
    }
    Calling("the end of the run");
    server.Stop();
    stalled.Stop();
    if (samples.size() >= 6) {
        const double early = samples[samples.size() / 6];
        const double last = samples.back();
        std::printf("rss at %zu s: %.1f MiB, at the end: %.1f MiB, growth %.1f MiB; %ld calls, %d pictures\n",
                    samples.size() / 6, early, last, last - early, operations, g_pictures.load());
    }
    PrintQuietSummary(quiet, seconds);
    std::printf("soak completed\n");
    return 0;
}
