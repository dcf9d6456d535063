// External audio track loader: reads the first audio stream of a separate
// file, converts it to a requested PCM format and hands it out in exactly the
// byte counts the caller asks for.
//
// The loader knows nothing of the engine. It is not thread-safe by itself:
// the caller keeps its operations from overlapping (in the engine the track's
// worker thread is its only user, see audio/external_track.h).
// Results: 1 on success, a negative value -((line << 16) | kind) on failure.
#pragma once

#include <cstdint>

struct AudioLoader;
struct AVIOInterruptCB;

// Samples per channel that one conversion call can deliver.
constexpr int32_t kLoaderConvertSamples = 176400;

// Opens the file and its first audio stream's decoder. Null on any failure
// (no path, unreadable file, a local name that is not a regular file, no
// audio stream, no decoder).
AudioLoader *AudioLoad2(const char *path);

// The same, with every blocking call on the file (the open, the stream probe,
// later reads and seeks) asking the interrupt callback whether to give up;
// null: none.
AudioLoader *AudioLoadInterruptible(const char *path, const AVIOInterruptCB *interrupt);

// Sets the delivered format: channels and rate, signed 16-bit interleaved.
// No converter is used when the source already has that format.
int32_t AudioSetOutFormat(AudioLoader *loader, int32_t channels, int32_t sample_rate);

// Fills *size bytes of out. At the end of the file fewer bytes are delivered
// and *size is set to their count (0 once everything has been handed out).
int32_t AudioGetData(AudioLoader *loader, uint8_t *out, int32_t *size);

// Repositions to time_us (microseconds from the start of the file; the file's
// own start time is added). Data stamped earlier is dropped afterwards. A seek
// the file refuses leaves the read position where it was and still returns 1.
int32_t AudioSeek(AudioLoader *loader, int64_t time_us);

// Releases everything the loader holds and the loader itself.
int32_t AudioClose(AudioLoader *loader);
