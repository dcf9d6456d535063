// The system-neutral part of the file services: which media paths name a
// local file, and whether such a file may be opened.
#include "platform/files.h"

#include <cctype>
#include <cstring>

namespace {

#ifdef _WIN32
// "C:..." is a drive, not a protocol of one letter.
constexpr bool kDriveLetters = true;
#else
constexpr bool kDriveLetters = false;
#endif

}  // namespace

bool PlatformMediaPathFile(const char *path, std::string *file) {
    if (path == nullptr) {
        return false;
    }
    // A protocol name is letters, digits, '+', '-' and '.' up to a ':'.
    size_t scheme = 0;
    while (std::isalnum(static_cast<unsigned char>(path[scheme])) != 0 || path[scheme] == '+' ||
           path[scheme] == '-' || path[scheme] == '.') {
        ++scheme;
    }
    const char *name = path;
    const bool drive = kDriveLetters && scheme == 1 && std::isalpha(static_cast<unsigned char>(path[0])) != 0;
    if (path[scheme] == ':' && !drive) {
        if (scheme != 4 || std::strncmp(path, "file", 4) != 0) {
            return false;
        }
        name = path + 5;
    } else if (std::strncmp(path, "subfile,", 8) == 0 && std::strchr(path + scheme, ':') != nullptr) {
        return false;
    }
    if (file != nullptr) {
        file->assign(name);
    }
    return true;
}

bool PlatformMediaPathAllowed(const char *path) {
    std::string file;
    return !PlatformMediaPathFile(path, &file) || PlatformKindOfFile(file.c_str()) != PlatformFileKind::kOther;
}
