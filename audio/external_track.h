// The engine's side of the external audio track: the loader attached to a
// MediaCtx, taken up, read, repositioned and closed.
//
// A worker thread of the track (made by the first path request) does all the
// work on the file: it opens the track, reads it ahead in the device format
// and repositions it. The decode step only takes the samples read ahead, so
// the audio device's callback never waits for the file. The track's state is
// guarded by MediaCtx::audio_loader_mutex, which no one holds across a call
// on the file.
#pragma once

#include <cstdint>
#include <limits>

struct MediaCtx;

// Host thread: stores the track path (null or empty: no track) and raises the
// path-changed flag; the decode step takes it up at its next chunk (the open
// then runs on the track's worker). False, with nothing stored, for a path
// that does not fit the 2048-byte store.
bool RequestExternalTrack(MediaCtx *media, const char *path);

// The last step of the decode step, on the audio thread; never waits for the
// file. Has a changed track path taken up (the old track is closed; a new one
// is opened in the device format at the play position), then, while a track
// is attached, replaces the first chunk_length bytes of the audio buffer by
// the track's samples (silence where the track has none, or none read yet)
// with the volume applied again. While a track is being opened the chunk is
// silent; without a track the chunk stays as it is.
void SubstituteExternalTrack(MediaCtx *media, int32_t chunk_length);

// Chunk time of a chunk without a timestamp.
constexpr int64_t kUnknownChunkTime = std::numeric_limits<int64_t>::min();

// The same for a chunk whose first sample is at chunk_time_us microseconds
// of media time (from the start of the media; kUnknownChunkTime when not
// known): a track that has come apart from the media's own sound by more than
// a little (the media's audio resumes after a seek later or earlier than the
// target, the track was opened a moment ago) is brought back to the chunk's
// time: passed over where it lags, silence where it is ahead.
void SubstituteExternalTrackAt(MediaCtx *media, int32_t chunk_length, int64_t chunk_time_us);

// Repositions the attached track to time_us microseconds (carried out by the
// worker); nothing when no track is attached. Host thread (OnSeek, EngineStop).
void SeekExternalTrack(MediaCtx *media, int64_t time_us);

// Forgets the attached track at once and has the worker close it, cutting
// short an open or read under way (engine release); never waits for the
// worker. The stored path stays.
void CloseExternalTrack(MediaCtx *media);

// Ends the track's worker and frees its state (engine teardown).
void EndExternalTrack(MediaCtx *media);

// True while a track is attached.
bool ExternalTrackAttached(MediaCtx *media);

// True when no path waits to be taken up and the worker opens or repositions
// nothing.
bool ExternalTrackSettled(MediaCtx *media);

// True when a track is attached and settled and the next chunk of that many
// bytes comes whole from the samples read ahead (or the track has ended).
bool ExternalTrackReadyFor(MediaCtx *media, int32_t bytes);
