// The engine's clocks as the player calls and the workers read them: the wall
// clock, the play position and duration, and a playback clock as host time.
#pragma once

#include <cstdint>

struct MediaCtx;

// Wall clock in seconds, from the library's microsecond clock.
double WallClockSeconds();

// Play position in microseconds on the playback scale (0 for a null engine),
// counted from the start of the media and never past the duration of the
// media.
int64_t GetPlayPosition(const MediaCtx *media);

// A clock (seconds on the playback scale, on the source's own timestamps) as
// the host's time in microseconds: counted from the start of the media,
// never below 0 for a source that starts later than 0.
int64_t HostTimeOfClock(const MediaCtx *media, double clock);

// Duration in microseconds divided by the speed; 0 when unknown.
int64_t GetPlayDuration(const MediaCtx *media);
