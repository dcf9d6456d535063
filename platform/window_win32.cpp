// The host window on Windows: an HWND.
#include "platform/window.h"

#include <windows.h>

#include <new>

namespace {

HWND Handle(uintptr_t window) { return reinterpret_cast<HWND>(window); }

}  // namespace

bool PlatformIsWindow(uintptr_t window) { return window != 0 && IsWindow(Handle(window)) != 0; }

bool PlatformGetWindowRect(uintptr_t window, WindowRect *rect) {
    if (!PlatformIsWindow(window) || rect == nullptr) {
        return false;
    }
    // The client area, where the pictures are drawn, in screen coordinates:
    // a top-level window's outer rectangle would count its frame and title.
    RECT client{};
    if (!GetClientRect(Handle(window), &client)) {
        return false;
    }
    POINT corners[2] = {{client.left, client.top}, {client.right, client.bottom}};
    SetLastError(0);
    if (MapWindowPoints(Handle(window), nullptr, corners, 2) == 0 && GetLastError() != 0) {
        return false;
    }
    rect->left = corners[0].x;
    rect->top = corners[0].y;
    rect->right = corners[1].x;
    rect->bottom = corners[1].y;
    return true;
}

// Windows hands a window's messages to the thread that made it, the host's:
// the watch looks at the window instead. The system composes windows from
// their own surfaces, so a window that was covered needs no new drawing;
// one shown again after it was minimised or hidden does.
struct WindowWatchConnection {
    HWND window = nullptr;
    RECT client{};
    bool shown = false;
    bool first = true;
};

WindowWatchConnection *PlatformWatchWindow(uintptr_t window) {
    if (!PlatformIsWindow(window)) {
        return nullptr;
    }
    auto *watch = new (std::nothrow) WindowWatchConnection;
    if (watch != nullptr) {
        watch->window = Handle(window);
    }
    return watch;
}

void PlatformTakeWindowEvents(WindowWatchConnection *watch, bool *exposed, bool *configured) {
    *exposed = false;
    *configured = true;
    if (watch == nullptr || IsWindow(watch->window) == 0) {
        return;
    }
    RECT client{};
    GetClientRect(watch->window, &client);
    const bool shown = IsWindowVisible(watch->window) != 0 && IsIconic(watch->window) == 0;
    *configured = watch->first || client.right != watch->client.right || client.bottom != watch->client.bottom;
    *exposed = !watch->first && shown && !watch->shown;
    watch->client = client;
    watch->shown = shown;
    watch->first = false;
}

void PlatformEndWindowWatch(WindowWatchConnection *watch) { delete watch; }

void PlatformKeepGlDriversLoaded() {
    // opengl32 and the driver it loads stay in the process once used.
}

void PlatformFollowHostWindowSize(SDL_Window *) {
    // SDL's hold on a window it did not make already sees its size changes.
}
