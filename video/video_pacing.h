// The pacing thread: holds each picture in the slot against the audio clock,
// then releases the slot so that the decode thread may hand over the next.
#pragma once

#include <cstdint>

#include "engine/media_ctx.h"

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
    bool seek_active = false;            // seek requested or being carried out
};

struct PacingDecision {
    bool release = true;       // false: keep the picture (audio has not started)
    bool sleep = false;        // sleep delay seconds before releasing
    double delay = 0.0;
};

// The hold of the picture in the slot, a pure function of its inputs.
PacingDecision DecidePacingDelay(const PacingInputs &inputs);

// A delay in whole milliseconds: the microsecond count truncated to 32 bits
// (saturating), divided by 1000 toward zero.
int32_t DelayMilliseconds(double seconds);

// One step: nothing without video; a short nap with an empty slot; otherwise
// the decided sleep and the release of the slot.
void VideoSyncStep(MediaCtx *media);

// Thread body (refresh_tid): steps every 2 ms until the engine is stopped,
// then sets the pacing-ended flag. Returns 0.
int VideoSynchronousThread(MediaCtx *media);
