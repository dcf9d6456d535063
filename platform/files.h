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
