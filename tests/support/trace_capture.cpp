#include "support/trace_capture.h"

#include "quorvel.h"

TraceCapture::TraceCapture() { Quorvel_SetTraceCallback(&TraceCapture::Sink, this); }

TraceCapture::~TraceCapture() { Quorvel_SetTraceCallback(nullptr, nullptr); }

void TraceCapture::Sink(const char *text, void *user) {
    auto *self = static_cast<TraceCapture *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->texts_.emplace_back(text);
}

std::vector<std::string> TraceCapture::Texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
}

bool TraceCapture::Contains(const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &t : texts_) {
        if (t == text) {
            return true;
        }
    }
    return false;
}

std::string TraceCapture::FirstWithPrefix(const std::string &prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &t : texts_) {
        if (t.compare(0, prefix.size(), prefix) == 0) {
            return t;
        }
    }
    return std::string();
}

void TraceCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
}
