// Making a renderer for a player's window while another thread of the host
// loads and unloads libraries: neither may wait for the other forever.
#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/watchdog.h"
#include "support/x11_window.h"
#include "video/render_layout.h"

namespace {

TEST(WindowRenderer, MadeWhileAnotherThreadLoadsLibraries) {
    TestWindow window(160, 120);
    ASSERT_TRUE(window.ok());
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0);
    SDL_Window *sdlWindow = SDL_CreateWindowFrom(reinterpret_cast<const void *>(window.handle()));
    ASSERT_NE(sdlWindow, nullptr);

    // ThreadSanitizer's dl_iterate_phdr clears the checker's state of each
    // library name but not of its terminator: a name whose terminator begins
    // a new 8-byte cell reads as a race with the loader. The probe goes by a
    // name of another length then.
    std::string probe = QUORVEL_DL_PROBE;
    if (probe.size() % 8 == 0) {
        probe.insert(probe.rfind('/'), "/.");
    }
    std::atomic<bool> stop{false};
    std::atomic<int> loads{0};
    std::thread loader([&] {
        while (!stop.load()) {
            void *library = dlopen(probe.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (library != nullptr) {
                dlclose(library);
                loads.fetch_add(1);
            }
        }
    });
    // The renderers are made on this thread: SDL keeps per-thread state for
    // its own threads and this one only.
    int renderers = 0;
    {
        Watchdog watchdog(60, "making renderers while another thread loads libraries");
        for (int i = 0; i < 40; ++i) {
            SDL_Renderer *renderer = CreateWindowRenderer(sdlWindow, -1);
            if (renderer != nullptr) {
                ++renderers;
                SDL_DestroyRenderer(renderer);
            }
        }
    }
    stop.store(true);
    loader.join();
    EXPECT_EQ(renderers, 40);
    EXPECT_GT(loads.load(), 0);
    SDL_DestroyWindow(sdlWindow);
    SDL_Quit();
}

}  // namespace
