// Under ThreadSanitizer, with the project's suppression file: a race of ours
// on memory the GL driver reads (pixels one of our threads still writes while
// another hands them to glTexImage2D, which the driver copies on the calling
// thread) is reported, not suppressed along with the driver. The race runs in
// a child run of this program, whose exit status and report the test reads.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/frame_thread_call.h"
#include "support/tool_run.h"

namespace {

constexpr const char *kChildVariable = "QUORVEL_GL_RACE_CHILD";
constexpr int kReportedStatus = 66;

using GenTextures = void (*)(int, unsigned int *);
using BindTexture = void (*)(unsigned int, unsigned int);
using TexImage2D = void (*)(unsigned int, int, int, int, int, int, unsigned int, unsigned int, const void *);
using Finish = void (*)();

constexpr unsigned int kTexture2D = 0x0DE1;
constexpr unsigned int kRgba = 0x1908;
constexpr unsigned int kUnsignedByte = 0x1401;

// Our writer thread fills the pixels; once it says so (a relaxed flag, which
// orders nothing) this thread uploads them. Nothing orders the two accesses.
int RunRace(int side) {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        return 2;
    }
    SDL_Window *window = SDL_CreateWindow("gl", 0, 0, side, side, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    SDL_GLContext context = window != nullptr ? SDL_GL_CreateContext(window) : nullptr;
    auto gen_textures = reinterpret_cast<GenTextures>(SDL_GL_GetProcAddress("glGenTextures"));
    auto bind_texture = reinterpret_cast<BindTexture>(SDL_GL_GetProcAddress("glBindTexture"));
    auto tex_image = reinterpret_cast<TexImage2D>(SDL_GL_GetProcAddress("glTexImage2D"));
    auto finish = reinterpret_cast<Finish>(SDL_GL_GetProcAddress("glFinish"));
    if (context == nullptr || gen_textures == nullptr || bind_texture == nullptr || tex_image == nullptr ||
        finish == nullptr) {
        return 2;
    }
    unsigned int texture = 0;
    gen_textures(1, &texture);
    bind_texture(kTexture2D, texture);
    // A size known only at run time (the child's variable holds the side), as
    // in the player: the compiler expands a fill of a constant size inline,
    // where the checker does not see it.
    const size_t bytes = static_cast<size_t>(side) * static_cast<size_t>(side) * 4;
    std::vector<uint8_t> pixels(bytes);
    std::atomic<int> written{0};
    std::thread writer([&] {
        std::memset(pixels.data(), 0x7f, bytes);
        written.store(1, std::memory_order_relaxed);
    });
    while (written.load(std::memory_order_relaxed) == 0) {
        std::this_thread::yield();
    }
    tex_image(kTexture2D, 0, static_cast<int>(kRgba), side, side, 0, kRgba, kUnsignedByte, pixels.data());
    finish();
    writer.join();
    SDL_GL_DeleteContext(context);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return 0;
}

TEST(GlDriverRaceOfOurs, IsReportedThroughTheSuppressions) {
    const char *child = std::getenv(kChildVariable);
    if (child != nullptr) {
        ASSERT_EQ(RunRace(std::atoi(child)), 0) << SDL_GetError();
        return;
    }
#ifndef QUORVEL_THREAD_SANITIZER
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    const std::string suppressions = std::string(QUORVEL_TEST_SOURCE_DIR) + "/tsan.supp";
    const std::string command = std::string(kChildVariable) + "=64 LIBGL_ALWAYS_SOFTWARE=1 TSAN_OPTIONS=suppressions=" +
                                suppressions + ":halt_on_error=1:exitcode=" + std::to_string(kReportedStatus) + " " +
                                std::filesystem::read_symlink("/proc/self/exe").string() +
                                " --gtest_filter=GlDriverRaceOfOurs.IsReportedThroughTheSuppressions";
    const ToolRun run = RunCommand(command);
    const std::string &output = run.output;
    EXPECT_EQ(run.exit_code, kReportedStatus) << output;
    EXPECT_NE(output.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << output;
    // The driver's side of the race is in the report.
    EXPECT_NE(output.find("swrast_dri.so"), std::string::npos) << output;
#endif
}

}  // namespace
