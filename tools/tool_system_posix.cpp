#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <thread>

#include "tool_system.h"

int ToolUsableProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return CPU_COUNT(&allowed);
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void ToolMakeDirectory(const std::string &path) { mkdir(path.c_str(), 0755); }

const char *ToolNullDevice() { return "/dev/null"; }

int ToolCreateTemporary(std::string *path) {
    const int fd = mkstemp(&(*path)[0]);
    if (fd >= 0) {
        fchmod(fd, 0600);
    }
    return fd;
}

bool ToolAbsolutePath(const std::string &path, std::string *absolute) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return false;
    }
    absolute->assign(resolved);
    return true;
}

bool ToolReplaceFile(const std::string &from, const std::string &to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}
