// Under AddressSanitizer's leak checker, with the project's suppression file:
// memory a system library allocated for us and that our code drops (an X
// display connection opened and never closed) is reported, not suppressed
// along with the library. The leak runs in a child run of this program,
// whose exit status and report the test reads.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/tool_run.h"

namespace {

constexpr const char *kChildVariable = "QUORVEL_LEAK_CHILD";
constexpr int kReportedStatus = 66;

// Opens a connection and forgets it: the Display and the connection state
// behind it are left unreachable at exit.
void DropDisplay() {
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::exit(2);
    }
    // Dropped here: nothing of ours reaches the connection any more.
}

TEST(LeakOfOurs, ThroughXlibIsReportedThroughTheSuppressions) {
    if (std::getenv(kChildVariable) != nullptr) {
        DropDisplay();
        return;
    }
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "only meaningful under AddressSanitizer";
#else
    const std::string suppressions = std::string(QUORVEL_TEST_SOURCE_DIR) + "/lsan.supp";
    const std::string command = std::string(kChildVariable) + "=1 ASAN_OPTIONS=detect_leaks=1:exitcode=" +
                                std::to_string(kReportedStatus) + " LSAN_OPTIONS=suppressions=" + suppressions +
                                " " + std::filesystem::read_symlink("/proc/self/exe").string() +
                                " --gtest_filter=LeakOfOurs.ThroughXlibIsReportedThroughTheSuppressions";
    const ToolRun run = RunCommand(command);
    const std::string &output = run.output;
    EXPECT_EQ(run.exit_code, kReportedStatus) << output;
    EXPECT_NE(output.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << output;
    // The library that allocated is in the report.
    EXPECT_NE(output.find("libX11.so"), std::string::npos) << output;
#endif
}

}  // namespace
