#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

PlatformFileKind PlatformKindOfFile(const char *path) {
    struct stat info {};
    if (path == nullptr || path[0] == '\0' || stat(path, &info) != 0) {
        return PlatformFileKind::kMissing;
    }
    return S_ISREG(info.st_mode) ? PlatformFileKind::kRegular : PlatformFileKind::kOther;
}

namespace {

// Opens without waiting for a peer and keeps the descriptor only when it is a
// regular file; the name is looked up first so that nothing else is opened at
// all, and checked again on the descriptor in case it was replaced meanwhile.
int OpenRegularFile(const char *path, int flags, int mode) {
    if (path == nullptr || path[0] == '\0' || PlatformKindOfFile(path) == PlatformFileKind::kOther) {
        return -1;
    }
    const int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    // Regular files do not block; the flag goes so that the descriptor reads
    // and writes as an ordinary one.
    const int status = fcntl(fd, F_GETFL);
    if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int PlatformOpenForWrite(const char *path, int mode) {
    const int fd = OpenRegularFile(path, O_WRONLY | O_CREAT, mode);
    if (fd >= 0 && ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool PlatformReadFile(const char *path, size_t maxBytes, std::string *bytes) {
    if (path == nullptr || bytes == nullptr) {
        return false;
    }
    const int fd = OpenRegularFile(path, O_RDONLY, 0);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) <= maxBytes;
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
