// Time, sleeping and processor facts.
#pragma once

#include <cstdint>

// Sleeps the calling thread for the given milliseconds.
void PlatformSleepMs(int milliseconds);

// Local wall-clock time in milliseconds (the local date and time with
// milliseconds, turned back into a count the way the original platform's
// local-time conversion does).
int64_t PlatformLocalTimeMs();

// Number of logical processors online, at least 1.
int32_t PlatformProcessorCount();

// The processors this process may run on (a process pinned to some of them
// gets fewer than the machine has), else PlatformProcessorCount(); at least 1.
int32_t PlatformUsableProcessorCount();

// The running process's id.
int64_t PlatformProcessId();
