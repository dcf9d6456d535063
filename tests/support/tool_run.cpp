#include "support/tool_run.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>

namespace {

// The shell command line that runs the tool with these arguments.
std::string ToolCommand(const std::string &arguments, const char *asan_options = "detect_leaks=0") {
#ifdef QUORVEL_TOOL_PATH
    return "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}" + std::string(asan_options) + "\" " +
           std::string(QUORVEL_TOOL_PATH) + " " + arguments;
#else
    (void)arguments;
    (void)asan_options;
    return "";
#endif
}

}  // namespace

ToolRun RunCommand(const std::string &command) {
    ToolRun run;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        run.output.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

ToolRun RunTool(const std::string &arguments) {
    const std::string command = ToolCommand(arguments);
    return command.empty() ? ToolRun() : RunCommand(command);
}

ToolRun RunToolMeasured(const std::string &arguments, long *peakKilobytes) {
    ToolRun run;
    *peakKilobytes = -1;
    const std::string tool = ToolCommand(arguments, "detect_leaks=0:quarantine_size_mb=16");
    int fds[2];
    if (tool.empty() || pipe(fds) != 0) {
        return run;
    }
    const std::string command = tool + " 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return run;
    }
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while ((n = read(fds[0], buffer.data(), buffer.size())) > 0) {
        run.output.append(buffer.data(), static_cast<size_t>(n));
    }
    close(fds[0]);
    // The shell's usage as wait4 gives it includes the processes it waited
    // for: the tool's peak is among them.
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) == pid) {
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        *peakKilobytes = usage.ru_maxrss;
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return run;
}
