// Collects the engine's diagnostics written to the FFmpeg log (av_log with no
// context at level 48) while an instance lives. One instance at a time; in
// tests with engine threads, create it before the threads start.
#pragma once

#include "support/captured_texts.h"

class AvLogCapture : public CapturedTexts {
public:
    AvLogCapture();
    ~AvLogCapture();
    AvLogCapture(const AvLogCapture &) = delete;
    AvLogCapture &operator=(const AvLogCapture &) = delete;
};
