#include "support/trace_capture.h"

#include "quorvel.h"

TraceCapture::TraceCapture() { Quorvel_SetTraceCallback(&TraceCapture::Sink, this); }

TraceCapture::~TraceCapture() { Quorvel_SetTraceCallback(nullptr, nullptr); }

void TraceCapture::Sink(const char *text, void *user) {
    static_cast<TraceCapture *>(user)->Add(text);
}
