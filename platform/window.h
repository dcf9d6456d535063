// Host window services: the window check and the outer window rectangle.
// The window handle is an X11 Window id; the display connection belongs to
// this layer (opened once, shared under a lock).
#pragma once

#include <cstdint>

struct SDL_Window;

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

// A connection of the caller's own to the X server on which one window's
// exposure and structure events are watched (selecting them beside the
// window owner's own selection). The window may be gone already or go at any
// time: the errors of this connection are the layer's own, like those of its
// queries, and never reach the host's error handler or Xlib's default one,
// which ends the process.
struct WindowWatchConnection;

// Starts watching the window; null when the X server cannot be reached.
WindowWatchConnection *PlatformWatchWindow(uintptr_t window);

// Takes the events that arrived since the last call: whether part of the
// window was exposed, and whether its size or place may have changed (always
// true without a connection, so that the caller looks every time).
void PlatformTakeWindowEvents(WindowWatchConnection *watch, bool *exposed, bool *configured);

// Closes the connection; null is allowed.
void PlatformEndWindowWatch(WindowWatchConnection *watch);

// Marks the GL driver libraries loaded now as never to be unloaded: SDL
// unloads the GL driver with the last window of a player and loads it again
// for the next one, and a driver may keep state for the life of the process.
void PlatformKeepGlDriversLoaded();

// Lets SDL follow the size of a window it did not make: without it SDL keeps
// the size the host window had when it was wrapped. Call before the display
// threads run.
void PlatformFollowHostWindowSize(SDL_Window *window);
