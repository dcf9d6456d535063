#include "fuzz_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

#include "core/media_ctx.h"
#include "engine/engine_lifetime.h"

const char *const kMediaExtensions[] = {".mp4", ".mkv", ".avi", ".ts", ".mp3", ".wav", ".flac",
                                        ".ogg", ".gif", ".m4a", ".mov", nullptr};

namespace {

const std::string &FuzzDirectory() {
    static const std::string dir = [] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/quorvel-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return pattern;
    }();
    return dir;
}

}  // namespace

std::string WriteFuzzInput(const uint8_t *data, size_t size, const char *const *extensions) {
    if (size == 0) {
        return std::string();
    }
    size_t count = 0;
    while (extensions[count] != nullptr) {
        ++count;
    }
    const std::string path = FuzzDirectory() + "/input" + extensions[data[0] % count];
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::abort();
    }
    size_t written = 0;
    while (written < size - 1) {
        const ssize_t n = write(fd, data + 1 + written, size - 1 - written);
        if (n <= 0) {
            std::abort();
        }
        written += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

MediaCtx *FuzzDrawingEngine() {
    static MediaCtx *media = [] {
        MediaCtx *created = EngineCreate();
        av_log_set_level(AV_LOG_QUIET);
        std::atexit([] { EngineDestroy(FuzzDrawingEngine()); });
        return created;
    }();
    return media;
}

MediaCtx *FuzzEngine() {
    static MediaCtx *media = [] {
        MediaCtx *created = EngineCreate();
        av_log_set_level(AV_LOG_QUIET);
        return created;
    }();
    return media;
}
