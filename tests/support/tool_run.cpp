#include "support/tool_run.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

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
#ifdef QUORVEL_TOOL_PATH
    return RunCommand("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " +
                      std::string(QUORVEL_TOOL_PATH) + " " + arguments);
#else
    (void)arguments;
    return ToolRun();
#endif
}
