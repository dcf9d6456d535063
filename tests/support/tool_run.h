// Runs a command as a user runs it from a shell, with its output captured.
#pragma once

#include <string>

struct ToolRun {
    int exit_code = -1;  // -1 when the command did not end normally
    std::string output;  // standard output and standard error together
    double seconds = 0.0;  // from the start to the end of the command (RunToolMeasured)
};

// Runs a shell command line.
ToolRun RunCommand(const std::string &command);

// Runs the quorvel command-line host with these arguments. In a sanitizer
// build the tool's own exit-time leak check is off: the GL driver that SDL
// unloads at exit leaves allocations that can no longer be attributed (or
// suppressed); the library's leaks are checked by the in-process suites.
ToolRun RunTool(const std::string &arguments);

// Runs the quorvel command-line host as RunTool does, and gives the peak
// resident memory of the command (the largest of its processes) in
// kilobytes, or -1 when it is not known. Under the address checker the freed
// memory it keeps back for reuse is made small (16 MB), so that the peak is
// what the command holds.
ToolRun RunToolMeasured(const std::string &arguments, long *peakKilobytes);
