// The single picture slot between the decode thread and the pacing thread.
//
// QueuePicture (decode thread) waits until the slot is free, converts the
// picture for the frame mode, hands it to the frame callback and fills the
// slot; the pacing thread holds the slot for the picture's screen time and
// then frees it with ReleasePictureSlot. The slot carries no picture data.
#pragma once

#include "core/media_ctx.h"

// Waits for the slot (or a stop), converts and hands over the picture, sends
// status code 1 for the first picture of the handle's life, publishes pts
// (seconds on the playback scale) as the published video clock and fills the
// slot. Returns 0, also when the engine stopped while waiting (nothing is
// converted then); a failed conversion returns its code and leaves the slot
// free.
ErrorCode QueuePicture(MediaCtx *media, StreamState *is, AVFrame *picture, double pts);

// Empties the slot and wakes a waiting QueuePicture; counts the released
// picture.
void ReleasePictureSlot(MediaCtx *media);

// Wakes a QueuePicture waiting for the slot so that it sees a new status
// (EngineStop calls it after setting the status to stopped).
void WakePictureSlot(MediaCtx *media);

// Render thread: the picture handed over last was presented in the window
// now; the time since its hand-over joins the pacing's lead.
void NotePicturePresented(MediaCtx *media);
