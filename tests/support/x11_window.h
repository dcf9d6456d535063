// A real X11 window for tests that hand a host window to the library.
// Needs an X server (DISPLAY); scripts/test starts Xvfb when none is set.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

class TestWindow {
public:
    TestWindow(int width, int height);
    ~TestWindow();
    TestWindow(const TestWindow &) = delete;
    TestWindow &operator=(const TestWindow &) = delete;

    bool ok() const { return window_ != 0; }
    uintptr_t handle() const { return static_cast<uintptr_t>(window_); }
    Display *display() const { return display_; }

    void Resize(int width, int height);
    // Reads the window's pixels as 0xRRGGBB values, row by row.
    std::vector<uint32_t> Capture(int *width, int *height);
    // The 0xRRGGBB pixel at (x, y) of the window.
    uint32_t PixelAt(int x, int y);

private:
    Display *display_ = nullptr;
    Window window_ = 0;
};

// True when an X display can be opened.
bool HaveXDisplay();
