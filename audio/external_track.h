// The engine's side of the external audio track: the loader attached to a
// MediaCtx, taken up, read, repositioned and closed.
//
// The loader pointer and every loader operation are guarded by
// MediaCtx::audio_loader_mutex, so a repositioning from the host thread never
// overlaps a read on the audio thread and never meets a loader being closed.
#pragma once

#include <cstdint>

struct MediaCtx;

// Host thread: stores the track path (null or empty: no track) and raises the
// path-changed flag; the decode step takes it up at its next chunk. False,
// with nothing stored, for a path that does not fit the 2048-byte store.
bool RequestExternalTrack(MediaCtx *media, const char *path);

// The last step of the decode step, on the audio thread: takes up a changed
// track path (the old track is closed; a new one is opened in the device
// format at the play position), then, while a track is attached, replaces
// the first chunk_length bytes of the audio buffer by the track's samples
// (silence where the track has none) with the volume applied again.
void SubstituteExternalTrack(MediaCtx *media, int32_t chunk_length);

// Repositions the attached track to time_us microseconds; nothing when no
// track is attached. Host thread (OnSeek, EngineStop).
void SeekExternalTrack(MediaCtx *media, int64_t time_us);

// Closes and forgets the attached track (engine teardown).
void CloseExternalTrack(MediaCtx *media);
