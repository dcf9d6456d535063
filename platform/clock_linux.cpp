#include "platform/clock.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

void PlatformSleepMs(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int64_t PlatformLocalTimeMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    // mktime of the broken-down local time gives back the seconds; milliseconds
    // come from the clock reading.
    const time_t seconds = mktime(&local);
    return static_cast<int64_t>(seconds) * 1000 + now.tv_nsec / 1000000;
}

int32_t PlatformProcessorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count < 1 ? 1 : static_cast<int32_t>(count);
}

int32_t PlatformUsableProcessorCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) {
            return count;
        }
    }
    return PlatformProcessorCount();
}

int64_t PlatformProcessId() { return static_cast<int64_t>(getpid()); }
