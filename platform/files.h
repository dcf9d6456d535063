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

// What a name in the file system stands for, learned without opening it: a
// named pipe, a device or a socket is never opened (opening one may block
// until a peer comes, or act on the device).
enum class PlatformFileKind {
    kMissing,   // nothing of that name, or it cannot be looked up
    kRegular,   // a regular file (also through symbolic links)
    kOther,     // a directory, named pipe, device or socket
};
PlatformFileKind PlatformKindOfFile(const char *path);

// The file that FFmpeg's file protocol would read for a media path: the path
// itself when it names no protocol, what follows "file:" for a file URL.
// False for a path of any other protocol (network or otherwise).
bool PlatformMediaPathFile(const char *path, std::string *file);

// False when a media path names a local file that is anything but a regular
// file: FFmpeg would wait for a peer to open a named pipe, or read a device
// for ever. True for a regular or missing file and for other protocols.
bool PlatformMediaPathAllowed(const char *path);

// Reads a whole regular file. False when it is not a regular file, cannot be
// opened, holds more than maxBytes, or cannot be read in full. Never waits for
// a peer: anything but a regular file is refused without being opened.
bool PlatformReadFile(const char *path, size_t maxBytes, std::string *bytes);

// Opens a regular file for writing, created (with `mode` before the umask)
// when missing and truncated otherwise. -1 when the name stands for anything
// but a regular file (which is then left as it was) or the open fails; never
// waits for a peer.
int PlatformOpenForWrite(const char *path, int mode);

// Writes all bytes to a descriptor; false on any short or failed write.
bool PlatformWriteAll(int fd, const void *data, size_t bytes);

void PlatformCloseFile(int fd);
