// Temporary directory and plain-file services.
#pragma once

#include <string>

// The temporary directory: $TMPDIR when set and not empty, else /tmp; always
// with a trailing '/'.
std::string PlatformTempPath();

// Creates a new file exclusively (fails when anything, a symbolic link
// included, already has that name), mode 0600. Returns the descriptor, or -1.
int PlatformCreateNewFile(const char *path);

// Removes a file (a symbolic link itself, never its target); false when
// nothing was removed.
bool PlatformDeleteFile(const char *path);

// True when nothing at all (not even a dangling symbolic link) has that name.
bool PlatformNameIsFree(const char *path);

// Reads a whole regular file. False when it cannot be opened, holds more than
// maxBytes, or cannot be read in full.
bool PlatformReadFile(const char *path, size_t maxBytes, std::string *bytes);

// Writes all bytes to a descriptor; false on any short or failed write.
bool PlatformWriteAll(int fd, const void *data, size_t bytes);

void PlatformCloseFile(int fd);
