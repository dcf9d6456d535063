// The few system services the command-line host needs beside the library:
// POSIX on Linux, Win32 on Windows.
#pragma once

#include <string>

// The processors this process may run on (fewer under an affinity mask), at least 1.
int ToolUsableProcessors();

// Makes a folder (mode 0755 where modes exist); one already there is fine.
void ToolMakeDirectory(const std::string &path);

// The name of the device that swallows what is written to it.
const char *ToolNullDevice();

// Creates a new file readable by its owner only, named *path with its last
// six characters ("XXXXXX") replaced; the descriptor, or -1 (errno set).
int ToolCreateTemporary(std::string *path);

// The absolute name of an existing file, its links resolved where the
// system has them; false (errno set) when it cannot be found.
bool ToolAbsolutePath(const std::string &path, std::string *absolute);

// Renames a file onto another name, replacing what had that name.
bool ToolReplaceFile(const std::string &from, const std::string &to);

#ifdef _WIN32
// UTF-8 text as the wide calls take it.
std::wstring ToolWide(const std::string &utf8);
#endif
