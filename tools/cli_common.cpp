#include "cli_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tool_system.h"

namespace {
FILE *g_out = stdout;
FILE *g_err = stderr;
}  // namespace

FILE *ToolOut() { return g_out; }
FILE *ToolErr() { return g_err; }

void SilenceLibraryDiagnostics() {
    const int saved = dup(STDERR_FILENO);
    const int null = open(ToolNullDevice(), O_WRONLY);
    if (saved < 0 || null < 0) {
        return;
    }
    FILE *err = fdopen(saved, "w");
    if (err == nullptr) {
        return;
    }
    setvbuf(err, nullptr, _IONBF, 0);
    dup2(null, STDERR_FILENO);
    close(null);
    g_err = err;
}

std::string FormatTime(int64_t microseconds) {
    if (microseconds < 0) {
        microseconds = 0;
    }
    const int64_t total = microseconds / 1000000;
    const int64_t hours = total / 3600;
    const int64_t minutes = (total / 60) % 60;
    const int64_t seconds = total % 60;
    char text[32];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                      static_cast<long long>(minutes), static_cast<long long>(seconds));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes),
                      static_cast<long long>(seconds));
    }
    return text;
}

bool ParseDouble(const std::string &text, double *value) {
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return false;
    }
    *value = parsed;
    return true;
}

bool ParseInt(const std::string &text, int *value) {
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || parsed < -2147483647L || parsed > 2147483647L) {
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

std::string BaseName(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string StripExtension(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return path;
    }
    return path.substr(0, dot);
}

const char *ResultKindText(uint32_t code) {
    switch (code & 0xFFFFu) {
        case 0: return "success";
        case 1: return "out of memory";
        case 2: return "invalid argument or state";
        case 3: return "the source cannot be opened or read";
        case 5: return "seek failed";
        case 18: return "no decoder for the codec";
        case 19: return "the decoder cannot be opened";
        case 27: return "the source stopped answering (time-out)";
        case 28: return "the network connection ended before the media did";
        case 29: return "the file could not be read to its end";
        default: return "error";
    }
}
