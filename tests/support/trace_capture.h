// Collects every trace text the library writes while an instance lives.
#pragma once

#include "support/captured_texts.h"

class TraceCapture : public CapturedTexts {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

private:
    static void Sink(const char *text, void *user);
};
