#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

std::string PlatformTempPath() {
    const char *dir = std::getenv("TMPDIR");
    std::string path = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
    if (path.back() != '/') {
        path.push_back('/');
    }
    return path;
}

bool PlatformNameIsFree(const char *path) {
    struct stat info {};
    return lstat(path, &info) != 0 && errno == ENOENT;
}

int PlatformCreateNewFile(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        return -1;
    }
    return open(path, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
}

bool PlatformDeleteFile(const char *path) {
    return path != nullptr && unlink(path) == 0;
}

bool PlatformReadFile(const char *path, size_t maxBytes, std::string *bytes) {
    if (path == nullptr || bytes == nullptr) {
        return false;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Only regular files: a pipe or a device could block or never end.
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) <= maxBytes;
    if (ok) {
        bytes->resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (done < bytes->size()) {
            const ssize_t n = read(fd, &(*bytes)[done], bytes->size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    close(fd);
    return ok;
}

bool PlatformWriteAll(int fd, const void *data, size_t bytes) {
    const char *at = static_cast<const char *>(data);
    while (bytes > 0) {
        const ssize_t n = write(fd, at, bytes);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

void PlatformCloseFile(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}
