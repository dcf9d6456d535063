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
        av_log_default_callback(context, level, format, args);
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

// The FFmpeg log callback is a plain global: it is installed once and never
// changed again, so threads that log meanwhile never race with its change.
AvLogCapture::AvLogCapture() {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(&CaptureLine); });
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capture = this;
}

AvLogCapture::~AvLogCapture() {
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capture = nullptr;
}
