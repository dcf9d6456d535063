#include "platform/trace.h"

#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

#include "quorvel.h"

namespace {

struct TraceSinkState {
    std::mutex mutex;
    QuorvelTraceSink sink = nullptr;
    void *user = nullptr;
};

TraceSinkState &SinkState() {
    static TraceSinkState state;
    return state;
}

}  // namespace

void TraceText(const char *text) {
#ifdef _WIN32
    if (text != nullptr) {
        OutputDebugStringA(text);
    }
#endif
    TraceSinkState &state = SinkState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.sink != nullptr && text != nullptr) {
        state.sink(text, state.user);
    }
}

void TraceFormat(const char *format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    TraceText(buffer);
}

extern "C" QUORVEL_API void Quorvel_SetTraceCallback(QuorvelTraceSink sink, void *user) {
    TraceSinkState &state = SinkState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.sink = sink;
    state.user = user;
}
