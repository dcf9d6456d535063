#include "wall_soak.h"

#include <X11/Xlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorvel.h"
#include "soak_support.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/wall_windows.h"
#include "support/x11_window.h"
#include "wall_sources.h"

namespace {

constexpr int kPlayers = kWallCells;
constexpr int kHostThreads = 4;
constexpr int kCellWidth = 320;
constexpr int kCellHeight = 180;

using Clock = std::chrono::steady_clock;

// What one host thread is doing, for the watchdog: the call in progress and
// a count that moves on with every call made.
struct HostThreadState {
    std::atomic<const char *> call{"start"};
    std::atomic<int> player{-1};
    std::atomic<long> progress{0};
    // False while the thread waits for the others (a quiet point) rather
    // than for a call.
    std::atomic<bool> in_call{true};
};

std::array<HostThreadState, kHostThreads + 1> g_threads;  // the last one is the main thread
std::atomic<bool> g_finished{false};
std::atomic<long> g_pictures{0};
std::atomic<long> g_stopped_with_error{0};

void Calling(int thread, int player, const char *name, bool in_call = true) {
    g_threads[thread].call.store(name);
    g_threads[thread].player.store(player);
    g_threads[thread].in_call.store(in_call);
    g_threads[thread].progress.fetch_add(1);
}

// Ends the program when a thread's call has not returned for two minutes,
// naming what every thread is doing. Waiting for the other threads (at a
// quiet point, or for the end) is no call: it lasts as long as their calls do.
void Watchdog() {
    std::array<long, kHostThreads + 1> last{};
    std::array<Clock::time_point, kHostThreads + 1> since{};
    last.fill(-1);
    since.fill(Clock::now());
    while (!g_finished.load()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        bool stuck = false;
        for (size_t i = 0; i < g_threads.size(); ++i) {
            const long now = g_threads[i].progress.load();
            if (now != last[i]) {
                last[i] = now;
                since[i] = Clock::now();
            } else if (g_threads[i].in_call.load() && Clock::now() - since[i] > std::chrono::minutes(2)) {
                stuck = true;
            }
        }
        if (stuck) {
            for (size_t i = 0; i < g_threads.size(); ++i) {
                const bool still = g_threads[i].in_call.load() && Clock::now() - since[i] > std::chrono::minutes(2);
                std::fprintf(stderr, "soak: %s thread %zu, player %d: %s%s\n", i < kHostThreads ? "host" : "main",
                             i, g_threads[i].player.load(), g_threads[i].call.load(),
                             still ? " has not returned for two minutes" : "");
            }
            std::fflush(stderr);
            std::abort();
        }
    }
}

void OnPicture(int32_t, int32_t, int32_t, const uint8_t *, int64_t, void *) { g_pictures.fetch_add(1); }

void OnStatus(int32_t code, void *data, void *) {
    if (code == QUORVEL_STATUS_STOPPED && data != nullptr && *static_cast<const int32_t *>(data) != 0) {
        g_stopped_with_error.fetch_add(1);
    }
}

// The slowest return seen of the calls that must never keep the host
// waiting.
class SlowestCalls {
public:
    void Note(const char *name, double seconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry &entry : entries_) {
            if (entry.name == name) {
                entry.seconds = std::max(entry.seconds, seconds);
                ++entry.count;
                return;
            }
        }
        entries_.push_back({name, seconds, 1});
    }
    void Print() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry &entry : entries_) {
            std::printf("slowest %s: %.3f s (%ld calls)\n", entry.name.c_str(), entry.seconds, entry.count);
        }
    }

private:
    struct Entry {
        std::string name;
        double seconds;
        long count;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

SlowestCalls g_slowest;

// A call timed into the table above.
template <typename Call>
void Timed(const char *name, Call call) {
    const auto start = Clock::now();
    call();
    g_slowest.Note(name, std::chrono::duration<double>(Clock::now() - start).count());
}

// The quiet points: the main thread asks every host thread to close its
// players, samples the memory once all have, and lets them go on.
class QuietPoint {
public:
    void Request() {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
        arrived_ = 0;
    }
    bool Requested() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requested_;
    }
    // A host thread whose players are all closed waits here until the
    // sample is taken.
    void Arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        const long generation = generation_;
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return generation_ != generation; });
    }
    // A host thread whose run is over: never waited for again.
    void Leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++left_;
        changed_.notify_all();
    }
    // The main thread: waits for every host thread (each is watched by the
    // watchdog meanwhile).
    void WaitForAll(int threads) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return arrived_ + left_ == threads; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = false;
        ++generation_;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    int arrived_ = 0;
    int left_ = 0;
    long generation_ = 0;
};

struct Slot {
    PlayerCtx *player = nullptr;
    bool looping = false;  // started by the host and to be restarted when its clip ends
    bool live = false;
};

// One host thread: the players whose index is thread + k * kHostThreads,
// called at random.
void HostThread(int thread, unsigned seed, const WallWindows &windows, const std::vector<WallSource> &sources,
                Clock::time_point end, QuietPoint &quiet, std::atomic<long> &operations) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::vector<int> mine;
    for (int i = thread; i < kPlayers; i += kHostThreads) {
        mine.push_back(i);
    }
    std::array<Slot, kPlayers> slots{};

    auto close = [&](int index) {
        Slot &slot = slots[index];
        if (slot.player != nullptr) {
            Calling(thread, index, "Quorvel_Close");
            Timed("Quorvel_Close", [&] { Quorvel_Close(slot.player); });
            slot = Slot{};
        }
    };
    auto open = [&](int index) {
        Slot &slot = slots[index];
        if (slot.player == nullptr) {
            Calling(thread, index, "Quorvel_Create");
            Timed("Quorvel_Create", [&] { slot.player = Quorvel_Create(windows.cell(index)); });
            if (slot.player == nullptr) {
                std::fprintf(stderr, "soak: Quorvel_Create failed for player %d\n", index);
                return;
            }
            Quorvel_SetStatusCallback(slot.player, OnStatus, nullptr);
            // Now and then a player hands its pictures to the host instead.
            if (pick(8) == 0) {
                Quorvel_SetDataCallBack(slot.player, OnPicture, nullptr);
            }
        } else {
            Calling(thread, index, "Quorvel_Stop before an open");
            Timed("Quorvel_Stop", [&] { Quorvel_Stop(slot.player); });
        }
        const WallSource &source = sources[pick(static_cast<int>(sources.size()))];
        Calling(thread, index, source.opening);
        ErrorCode opened = 0;
        Timed(source.opening, [&] { opened = Quorvel_OpenFile(slot.player, source.url.c_str()); });
        if (opened != 0) {
            slot.looping = false;
            return;
        }
        Calling(thread, index, "Quorvel_Play");
        ErrorCode played = 0;
        Timed("Quorvel_Play", [&] { played = Quorvel_Play(slot.player); });
        slot.looping = played == 0;
        slot.live = source.live;
    };

    for (int index : mine) {
        open(index);
    }
    while (Clock::now() < end) {
        if (quiet.Requested()) {
            for (int index : mine) {
                close(index);
            }
            Calling(thread, -1, "waiting at a quiet point", false);
            quiet.Arrive();
            // Opens of a stalled live stream take until its time-out: the
            // next quiet point may be asked for meanwhile.
            for (int index : mine) {
                if (quiet.Requested()) {
                    break;
                }
                open(index);
            }
        }
        // Looping clips start again at their end.
        for (int index : mine) {
            Slot &slot = slots[index];
            if (slot.player != nullptr && slot.looping) {
                Calling(thread, index, "Quorvel_GetStatus");
                if (Quorvel_GetStatus(slot.player) == QUORVEL_STATE_STOPPED) {
                    Calling(thread, index, "Quorvel_Play (looping)");
                    Quorvel_Play(slot.player);
                }
            }
        }
        const int index = mine[pick(static_cast<int>(mine.size()))];
        Slot &slot = slots[index];
        operations.fetch_add(1);
        switch (pick(12)) {
            case 0: case 1: open(index); break;
            case 2: case 3:
                if (slot.player != nullptr) {
                    Calling(thread, index, "Quorvel_Stop");
                    Timed("Quorvel_Stop", [&] { Quorvel_Stop(slot.player); });
                    slot.looping = false;
                }
                break;
            case 4: case 5: close(index); break;
            case 6:
                if (slot.player != nullptr) {
                    Calling(thread, index, "Quorvel_Play");
                    slot.looping = Quorvel_Play(slot.player) == 0;
                }
                break;
            case 7:
                if (slot.player != nullptr) {
                    Calling(thread, index, "Quorvel_Pause");
                    Quorvel_Pause(slot.player);
                    std::this_thread::sleep_for(std::chrono::milliseconds(pick(500)));
                    Calling(thread, index, "Quorvel_Play (resume)");
                    Quorvel_Play(slot.player);
                }
                break;
            case 8:
                if (slot.player != nullptr) {
                    // Refused on a live stream; a clip seeks.
                    Calling(thread, index, "Quorvel_Seek");
                    Quorvel_Seek(slot.player, static_cast<int64_t>(pick(8000)) * 1000);
                }
                break;
            default:
                if (slot.player != nullptr) {
                    Calling(thread, index, "Quorvel_GetPlayTime");
                    Quorvel_GetPlayTime(slot.player);
                    Quorvel_GetDuration(slot.player);
                }
                break;
        }
        Calling(thread, -1, "nothing");
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + pick(400)));
    }
    for (int index : mine) {
        close(index);
    }
    quiet.Leave();
    Calling(thread, -1, "finished", false);
}

}  // namespace

int RunWallSoak(int argc, char **argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: quorvel_soak --wall SECONDS [SEED]\n");
        return 2;
    }
    setenv("SDL_AUDIODRIVER", "disk", 0);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 0);
    WallWindows windows(kCellWidth, kCellHeight);
    if (!windows.ok()) {
        std::fprintf(stderr, "soak: needs an X display\n");
        return 1;
    }
    WallSourceSet sourceSet;
    if (!sourceSet.Start()) {
        std::fprintf(stderr, "soak: the sources of the wall did not start\n");
        return 1;
    }
    const std::vector<WallSource> sources = sourceSet.Sources();
    for (const WallSource &source : sources) {
        std::printf("source %s%s\n", source.url.c_str(), source.live ? " (live)" : "");
    }
    std::fflush(stdout);

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    // Often enough for several samples in each window the summary reads.
    const double quietEvery = std::min(30.0, std::max(10.0, seconds / 60.0));

    std::thread watchdog(Watchdog);
    QuietPoint quiet;
    std::atomic<long> operations{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back(HostThread, t, seed * 7919u + static_cast<unsigned>(t), std::cref(windows),
                           std::cref(sources), end, std::ref(quiet), std::ref(operations));
    }
    const int main = kHostThreads;
    std::vector<double> samples;
    std::vector<QuietSample> quietSamples;
    int nextSample = 0;
    double nextQuiet = quietEvery;
    // The live stream is disturbed on a thread of its own: the main thread
    // waits for the host threads at quiet points.
    std::thread disturber([&] {
        std::mt19937 random(seed);
        while (!g_finished.load() && Clock::now() < end) {
            const auto next = Clock::now() + std::chrono::seconds(3 + random() % 12);
            while (!g_finished.load() && Clock::now() < next && Clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (Clock::now() < end) {
                const char *what = sourceSet.Disturb(static_cast<int>(random() % 3));
                std::printf("at %.1f s %s\n", elapsed(), what);
                std::fflush(stdout);
            }
        }
        sourceSet.Disturb(2);
    });
    while (Clock::now() < end) {
        Calling(main, -1, "sampling");
        if (elapsed() >= nextSample) {
            samples.push_back(ResidentMiB());
            std::printf("rss %4d s %8.1f MiB  (%ld calls)\n", nextSample, samples.back(), operations.load());
            std::fflush(stdout);
            ++nextSample;
        }
        if (elapsed() >= nextQuiet && elapsed() < seconds - 2.0) {
            Calling(main, -1, "waiting for every player to close (quiet point)", false);
            const double asked = elapsed();
            quiet.Request();
            quiet.WaitForAll(kHostThreads);
            g_slowest.Note("closing every player for a quiet point", elapsed() - asked);
            quietSamples.push_back(TakeQuietSample(elapsed()));
            std::printf("quiet %6.1f s %8.1f MiB, heap in use %.1f MiB\n", quietSamples.back().at,
                        quietSamples.back().rss, quietSamples.back().heap);
            quiet.Release();
            nextQuiet = elapsed() + quietEvery;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Calling(main, -1, "joining the host threads", false);
    for (std::thread &host : hosts) {
        host.join();
    }
    disturber.join();
    Calling(main, -1, "stopping the sources");
    sourceSet.Stop();
    g_finished.store(true);
    watchdog.join();
    if (samples.size() >= 6) {
        const double early = samples[samples.size() / 6];
        const double last = samples.back();
        std::printf("rss at %zu s: %.1f MiB, at the end: %.1f MiB, growth %.1f MiB; %ld calls, %ld pictures "
                    "to the host, %ld runs ended by an error\n",
                    samples.size() / 6, early, last, last - early, operations.load(), g_pictures.load(),
                    g_stopped_with_error.load());
    }
    PrintQuietSummary(quietSamples, seconds);
    g_slowest.Print();
    std::printf("soak completed\n");
    // The leak checker ends the process without flushing the standard streams.
    std::fflush(stdout);
    return 0;
}
