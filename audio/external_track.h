// The engine's side of the external audio track: the loader attached to a
// MediaCtx, taken up, read, repositioned and closed.
//
// The loader pointer and every loader operation are guarded by
// MediaCtx::audio_loader_mutex, so a repositioning from the host thread never
// overlaps a read on the audio thread and never meets a loader being closed.
#pragma once

#include <cstdint>

struct MediaCtx;

// Repositions the attached track to time_us microseconds; nothing when no
// track is attached. Host thread (OnSeek, EngineStop).
void SeekExternalTrack(MediaCtx *media, int64_t time_us);

// Closes and forgets the attached track (engine teardown).
void CloseExternalTrack(MediaCtx *media);
