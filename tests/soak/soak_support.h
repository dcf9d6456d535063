// What both runs of the soak program share: memory readings and the summary
// of the quiet samples.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

inline double ResidentMiB() {
    long pages = 0;
    long resident = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return 0.0;
    }
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
        resident = 0;
    }
    std::fclose(statm);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

inline double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What the program's allocations hold, without what the allocator keeps
// cached for later (glibc keeps one arena per concurrently allocating thread).
inline double HeapInUseMiB() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// One reading taken when no player and no snapshot handle is alive, after the
// allocator handed its free pages back.
struct QuietSample {
    double at;    // seconds since the start
    double rss;   // MiB resident
    double heap;  // MiB the heap has handed out
};

inline QuietSample TakeQuietSample(double at) {
    malloc_trim(0);
    return QuietSample{at, ResidentMiB(), HeapInUseMiB()};
}

// Prints the median quiet sample of the window starting at the one-sixth mark
// and of the last window (each a thirtieth of the run, at least 10 s), and
// their difference.
inline void PrintQuietSummary(const std::vector<QuietSample> &quiet, int seconds) {
    const double quietWindow = std::max(10.0, seconds / 30.0);
    std::vector<double> earlyRss, lateRss, earlyHeap, lateHeap;
    for (const QuietSample &sample : quiet) {
        if (sample.at >= seconds / 6.0 && sample.at < seconds / 6.0 + quietWindow) {
            earlyRss.push_back(sample.rss);
            earlyHeap.push_back(sample.heap);
        }
        if (sample.at >= seconds - quietWindow) {
            lateRss.push_back(sample.rss);
            lateHeap.push_back(sample.heap);
        }
    }
    if (!earlyRss.empty() && !lateRss.empty()) {
        std::printf("quiet rss from %.0f s: %.1f MiB (%zu samples), in the last %.0f s: %.1f MiB (%zu samples), "
                    "growth %.1f MiB; heap in use %.1f -> %.1f MiB\n",
                    seconds / 6.0, Median(earlyRss), earlyRss.size(), quietWindow, Median(lateRss), lateRss.size(),
                    Median(lateRss) - Median(earlyRss), Median(earlyHeap), Median(lateHeap));
    }
}
