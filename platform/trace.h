// Trace output. Each trace text goes to the process-wide sink set by
// Quorvel_SetTraceCallback (with no sink the text is dropped there) and, on
// Windows, to the debugger output as well.
#pragma once

#include <cstdarg>

// Hands one finished text to the sink.
void TraceText(const char *text);

// Formats with printf rules into a 1024-byte buffer, then hands it on.
#ifdef _WIN32
void TraceFormat(const char *format, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
void TraceFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));
#endif
