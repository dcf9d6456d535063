// The pacing thread: holds each picture in the slot against the audio clock,
// then releases the slot so that the decode thread may hand over the next.
#pragma once

#include <cstdint>

#include "core/media_ctx.h"

// What one pacing step looks at (seconds on the playback scale).
struct PacingInputs {
    double published_video_clock = 0.0;  // the picture in the slot
    double video_clock = 0.0;            // the most recently decoded picture
    double audio_clock = 0.0;
    double first_video_clock = 0.0;
    double first_audio_timestamp = 0.0;
    double frame_duration = 0.0;
    int32_t media_kind = kMediaNone;
    bool network_source = false;
    bool live_source = false;            // a network source sending the present
    bool seek_active = false;            // seek requested or being carried out

    // Pacing by the heard clock (audio and video while the sound plays).
    bool heard_valid = false;            // a fresh heard clock is at hand
    double heard_clock = 0.0;            // the playback time of the sound leaving the device
    bool next_waiting = false;           // the next picture waits for the slot
    double next_clock = 0.0;             // its presentation time
    double handover = 0.0;               // seconds from a release to the next picture handed over
    double speed = 1.0;
    bool paused = false;
    bool audio_ended = false;            // the sound has run out while the pictures go on
    int32_t consecutive_drops = 0;       // pictures dropped since the last one shown
};

// Most pictures dropped in a row: then one is shown however late it is.
constexpr int32_t kMostConsecutiveDrops = 5;

struct PacingDecision {
    bool release = true;       // false: keep the picture (audio has not started)
    bool sleep = false;        // sleep delay seconds before releasing
    double delay = 0.0;
    bool precise = false;      // sleep the delay to the microsecond, not in whole milliseconds
    bool look_again = false;   // sleep the delay, then decide again (nothing released)
    bool drop = false;         // discard the waiting next picture: it is too late to be shown
    // A long hold against clocks that may still jump: sleep in short slices,
    // deciding again after each, and release at the latest when the first
    // decision's delay is over.
    bool follow_clocks = false;
};

// The hold of the picture in the slot, a pure function of its inputs.
//
// With a heard clock the picture in the slot stays on screen until the next
// one is due: the slot is released once the heard clock has reached the next
// picture's time less the hand-over time, within a quarter of a frame (on a
// sleep to the microsecond); a next picture later than one frame duration is
// dropped instead (at most kMostConsecutiveDrops in a row); a far lead or lag right after a reset is handled as
// without a heard clock. Once the sound has ended, every picture is held one
// frame duration on the playback scale. Without a heard clock (and for video
// only) the frame-duration rules against the audio clock apply. A live
// source's hold for a video lead follows the clocks: after a resume its audio
// clock still shows the time of the pause until the new sound is decoded, and
// the picture must not wait out the lead measured against that.
PacingDecision DecidePacingDelay(const PacingInputs &inputs);

// The show / wait / drop decision for the next picture against the heard
// clock, the heard-clock part of DecidePacingDelay.
PacingDecision DecideByHeardClock(const PacingInputs &inputs);

// A delay in whole milliseconds: the microsecond count truncated to 32 bits
// (saturating), divided by 1000 toward zero.
int32_t DelayMilliseconds(double seconds);

// One step: nothing without video; a short nap with an empty slot; otherwise
// the decided sleep and the release of the slot.
void VideoSyncStep(MediaCtx *media);

// Thread body (refresh_tid): steps every 2 ms until the engine is stopped,
// then sets the pacing-ended flag. Returns 0.
int VideoSynchronousThread(MediaCtx *media);
