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
