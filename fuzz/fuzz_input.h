// Hands a fuzz input to code that opens files by name: the bytes are written
// to a file in a private directory (in memory where /dev/shm exists), named
// with the extension the input's first byte chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes data[1..] to a file whose extension is chosen by data[0] from
// `extensions` (nullptr-terminated). Returns the path, "" when size is 0.
std::string WriteFuzzInput(const uint8_t *data, size_t size, const char *const *extensions);

// Media extensions: containers the fixtures use, and audio-file names.
extern const char *const kMediaExtensions[];

struct MediaCtx;
// One engine for the whole fuzzing process, made on first use, with the
// library's log silenced (its debug output would drown the fuzzer's).
MediaCtx *FuzzEngine();

// The same for the targets that draw subtitles, released at exit so that the
// font library's state goes with its renderer before the leak check.
MediaCtx *FuzzDrawingEngine();
