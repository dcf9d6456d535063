#include "support/av_log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// The live capture; the mutex keeps a line being added on another thread
// from meeting a capture that goes away.
std::mutex g_capture_mutex;
AvLogCapture *g_capture = nullptr;

void CaptureLine(void *context, int level, const char *format, va_list args) {
    if (context != nullptr || level != 48) {
        return;
    }
    char text[4096];
    vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    if (g_capture != nullptr) {
        g_capture->Add(text);
    }
}

}  // namespace

AvLogCapture::AvLogCapture() {
    {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        g_capture = this;
    }
    av_log_set_callback(&CaptureLine);
}

AvLogCapture::~AvLogCapture() {
    av_log_set_callback(av_log_default_callback);
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capture = nullptr;
}
