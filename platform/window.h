// Host window services: the window check and the outer window rectangle.
// The window handle is an X11 Window id; the display connection belongs to
// this layer (opened once, shared under a lock).
#pragma once

#include <cstdint>

struct WindowRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// True when the value names an existing window. A bad id answers false; with no
// reachable X display nothing is a window.
bool PlatformIsWindow(uintptr_t window);

// Outer rectangle of the window in root-window coordinates; false when the
// value is not a window.
bool PlatformGetWindowRect(uintptr_t window, WindowRect *rect);
