// Trace output: the stand-in for the debugger output of the original platform.
// Each trace text goes to the process-wide sink set by Quorvel_SetTraceCallback;
// with no sink the text is dropped.
#pragma once

#include <cstdarg>

// Hands one finished text to the sink.
void TraceText(const char *text);

// Formats with printf rules into a 1024-byte buffer, then hands it on.
void TraceFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));
