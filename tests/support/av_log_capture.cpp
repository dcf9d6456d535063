#include "support/av_log_capture.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

namespace {
std::atomic<AvLogCapture *> g_capture{nullptr};
}

struct AvLogCaptureSink {
    static void Callback(void *context, int level, const char *format, va_list args) {
        AvLogCapture *capture = g_capture.load();
        if (capture == nullptr || context != nullptr || level != 48) {
            return;
        }
        char text[4096];
        vsnprintf(text, sizeof text, format, args);
        std::lock_guard<std::mutex> lock(capture->mutex_);
        capture->texts_.emplace_back(text);
    }
};

AvLogCapture::AvLogCapture() {
    g_capture = this;
    av_log_set_callback(&AvLogCaptureSink::Callback);
}

AvLogCapture::~AvLogCapture() {
    av_log_set_callback(av_log_default_callback);
    g_capture = nullptr;
}

std::vector<std::string> AvLogCapture::Texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}

bool AvLogCapture::Contains(const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &t : texts_) {
        if (t == text) {
            return true;
        }
    }
    return false;
}

std::string AvLogCapture::FirstWithPrefix(const std::string &prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &t : texts_) {
        if (t.compare(0, prefix.size(), prefix) == 0) {
            return t;
        }
    }
    return std::string();
}

size_t AvLogCapture::CountWithPrefix(const std::string &prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto &t : texts_) {
        if (t.compare(0, prefix.size(), prefix) == 0) {
            ++count;
        }
    }
    return count;
}

void AvLogCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
}
