#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

std::string PlatformTempPath() {
    const char *dir = std::getenv("TMPDIR");
    std::string path = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
    if (path.back() != '/') {
        path.push_back('/');
    }
    return path;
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
