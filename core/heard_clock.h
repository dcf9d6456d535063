// The heard clock: the playback time of the sound leaving the device now.
//
// The audio clock marks the audio decoded last; what is heard lags it by all
// the audio produced but not yet played: what the tempo processor still holds,
// the leftover store, the buffer just handed to the device and the buffer the
// device itself still plays ahead of it. The audio thread publishes a sample
// of the heard clock after each device buffer (or chunk in push mode); the
// video pacing reads it, carried forward by the wall time since the sample
// but never past the audio that was produced.
#pragma once

#include <cstdint>

struct MediaCtx;

// What is queued between the decoder and the listener at one moment.
struct AudioQueueState {
    double produced_clock = 0.0;   // playback clock at the end of the audio produced
    int32_t device_hold_bytes = 0; // what the device still plays ahead of the buffer just filled
    int32_t device_bytes = 0;      // audio in the buffer just handed to the device
    int32_t leftover_bytes = 0;    // leftover store
    double tempo_held_seconds = 0.0;  // input the tempo processor holds, seconds of media time
    double speed = 1.0;
};

// The heard clock of a queue state: the produced clock less the queued device
// format audio (which already plays at the playback speed) and less the tempo
// processor's input divided by the speed.
double HeardClockOf(const AudioQueueState &queue);

// Seconds of device-format audio (44100 Hz stereo 16-bit) in so many bytes.
double DeviceAudioSeconds(int64_t bytes);

// Monotonic wall clock in seconds, the time base of the samples.
double HeardClockWallTime();

// Audio thread: records the heard clock of the queue state, taken at the
// wall time now (seconds, HeardClockWallTime); the clock may run on from it by at most
// the queued audio. Nothing while a seek is requested or under way.
void PublishHeardClock(MediaCtx *media, const AudioQueueState &queue, double now);

// The heard clock carried forward to the wall time now. False when no sample
// was published since the last reset, or the last one is older than
// max_age seconds (the audio stalled or ended).
bool ReadHeardClock(MediaCtx *media, double now, double max_age, double *clock);

// The last published sample as it was taken: its clock and wall time. False
// when none was published since the last reset.
bool LatestHeardSample(MediaCtx *media, double *clock, double *wall);

// Forgets the published sample (engine start, seeks); the next is published
// only after a chunk was produced (what is queued then is new).
void ResetHeardClock(MediaCtx *media);

// Audio thread: a chunk was produced and produced_audio_clock set.
void NoteAudioProduced(MediaCtx *media);

// The carried-forward value of a sample, a pure function: the sample's clock
// plus the wall time since it, at most run_limit seconds.
double CarryHeardClock(double sample_clock, double sample_wall, double run_limit, double now);
