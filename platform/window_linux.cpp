#include "platform/window.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

std::mutex g_displayMutex;
std::atomic<Display *> g_display{nullptr};
bool g_threadsInitialised = false;
int g_lastXError = 0;               // guarded by g_displayMutex
std::atomic<XErrorHandler> g_hostErrorHandler{nullptr};

// The window watches' connections, whose errors the layer drops. Never held
// while calling Xlib, so the error handler may take it on any thread.
std::mutex g_watchMutex;
// Never destroyed: a render thread that a close gave up on may still end its
// watch while the process runs its exit handlers.
std::vector<Display *> &WatchDisplays() {  // guarded by g_watchMutex
    static auto *displays = new std::vector<Display *>;
    return *displays;
}

bool IsWatchDisplay(Display *display) {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    const std::vector<Display *> &displays = WatchDisplays();
    return std::find(displays.begin(), displays.end(), display) != displays.end();
}

// Installed once, when the layer's connection opens: collects the errors of
// the layer's own requests (and drops those of its window watches) instead
// of letting Xlib end the process, and hands every other connection's errors
// to the handler that was in place before (the host's own, or Xlib's
// default). Xlib's handler is process-wide: one swapped in and out around
// each query would take the host's errors from it meanwhile.
int RecordXError(Display *display, XErrorEvent *event) {
    if (display != nullptr && display == g_display.load()) {
        // Errors of the layer's connection arrive while a query holds
        // g_displayMutex: only its requests go out on that connection.
        g_lastXError = event->error_code;
        return 0;
    }
    // A watch's errors (its window is gone) tell nothing the next query of
    // the window does not: they are dropped.
    if (display != nullptr && IsWatchDisplay(display)) {
        return 0;
    }
    // Xlib calls this handler from the moment it is installed, before the
    // installing thread has stored the one it replaced (never null: Xlib's
    // default at least): another connection's error in between waits the
    // few instructions until it is there instead of being dropped.
    XErrorHandler host = g_hostErrorHandler.load();
    while (host == nullptr) {
        std::this_thread::yield();
        host = g_hostErrorHandler.load();
    }
    return host(display, event);
}

// Caller holds g_displayMutex. A display that could not be opened is tried
// again on the next call: the server may come up later, or have refused one
// connection while busy.
Display *SharedDisplay() {
    if (!g_threadsInitialised) {
        g_threadsInitialised = true;
        XInitThreads();
    }
    if (g_display.load() == nullptr) {
        Display *display = XOpenDisplay(nullptr);
        if (display != nullptr) {
            g_display = display;
            g_hostErrorHandler = XSetErrorHandler(RecordXError);
        }
    }
    return g_display.load();
}

// Runs one query; false when X reported an error or the query itself failed.
template <typename Query>
bool GuardedQuery(Query query) {
    std::lock_guard<std::mutex> lock(g_displayMutex);
    Display *display = SharedDisplay();
    if (display == nullptr) {
        return false;
    }
    XSync(display, False);
    g_lastXError = 0;
    bool ok = query(display);
    XSync(display, False);
    return ok && g_lastXError == 0;
}

}  // namespace

bool PlatformIsWindow(uintptr_t window) {
    if (window == 0) {
        return false;
    }
    return GuardedQuery([window](Display *display) {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display, static_cast<Window>(window), &attributes) != 0;
    });
}

bool PlatformGetWindowRect(uintptr_t window, WindowRect *rect) {
    if (window == 0 || rect == nullptr) {
        return false;
    }
    return GuardedQuery([window, rect](Display *display) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, static_cast<Window>(window), &attributes) == 0) {
            return false;
        }
        int rootX = 0;
        int rootY = 0;
        Window child = 0;
        if (!XTranslateCoordinates(display, static_cast<Window>(window), attributes.root, 0, 0,
                                   &rootX, &rootY, &child)) {
            return false;
        }
        // The outer rectangle includes the window's border.
        rect->left = rootX - attributes.border_width;
        rect->top = rootY - attributes.border_width;
        rect->right = rootX + attributes.width + attributes.border_width;
        rect->bottom = rootY + attributes.height + attributes.border_width;
        return true;
    });
}

struct WindowWatchConnection {
    Display *display = nullptr;
};

WindowWatchConnection *PlatformWatchWindow(uintptr_t window) {
    if (window == 0) {
        return nullptr;
    }
    // The layer's connection installs the error handler that keeps the
    // watch's errors: no watch without it.
    {
        std::lock_guard<std::mutex> lock(g_displayMutex);
        if (SharedDisplay() == nullptr) {
            return nullptr;
        }
    }
    auto *watch = new (std::nothrow) WindowWatchConnection;
    if (watch == nullptr) {
        return nullptr;
    }
    watch->display = XOpenDisplay(nullptr);
    if (watch->display == nullptr) {
        delete watch;
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> lock(g_watchMutex);
        WatchDisplays().push_back(watch->display);
    } catch (const std::bad_alloc &) {
        XCloseDisplay(watch->display);
        delete watch;
        return nullptr;
    }
    XSelectInput(watch->display, static_cast<Window>(window), ExposureMask | StructureNotifyMask);
    XFlush(watch->display);
    return watch;
}

void PlatformTakeWindowEvents(WindowWatchConnection *watch, bool *exposed, bool *configured) {
    *exposed = false;
    *configured = watch == nullptr;
    while (watch != nullptr && XPending(watch->display) > 0) {
        XEvent event;
        XNextEvent(watch->display, &event);
        *exposed = *exposed || event.type == Expose;
        *configured = *configured || event.type == ConfigureNotify;
    }
}

void PlatformEndWindowWatch(WindowWatchConnection *watch) {
    if (watch == nullptr) {
        return;
    }
    // Every error of the watch's requests arrives while it is still known
    // as the layer's; closing sends nothing that could fail.
    XSync(watch->display, True);
    {
        std::lock_guard<std::mutex> lock(g_watchMutex);
        std::vector<Display *> &displays = WatchDisplays();
        displays.erase(std::remove(displays.begin(), displays.end(), watch->display), displays.end());
    }
    XCloseDisplay(watch->display);
    delete watch;
}

namespace {

// Names of the GL driver libraries loaded now. Collected while the loader
// walks its list and opened only after the walk: the walk holds a loader lock
// that a dlopen on another thread takes in the other order, and the callback
// neither opens libraries nor allocates.
struct GlDriverNames {
    static constexpr int kMax = 8;
    char names[kMax][PATH_MAX];
    int count = 0;
};

int CollectGlDriverName(struct dl_phdr_info *info, size_t, void *data) {
    auto *found = static_cast<GlDriverNames *>(data);
    const char *name = info->dlpi_name;
    if (name != nullptr && found->count < GlDriverNames::kMax &&
        (std::strstr(name, "_dri.so") != nullptr || std::strstr(name, "libGLX_") != nullptr ||
         std::strstr(name, "libgallium") != nullptr) &&
        std::strlen(name) < PATH_MAX) {
        std::strcpy(found->names[found->count++], name);
    }
    return 0;
}

// Marks the GL driver libraries that are loaded now as never to be unloaded.
void KeepGlDriversLoaded() {
    static GlDriverNames found;  // about 32 KB: kept off the render thread's stack
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    found.count = 0;
    dl_iterate_phdr(CollectGlDriverName, &found);
    for (int i = 0; i < found.count; ++i) {
        dlopen(found.names[i], RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

}  // namespace

void PlatformKeepGlDriversLoaded() { KeepGlDriversLoaded(); }

void PlatformFollowHostWindowSize(SDL_Window *window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
        return;
    }
    // The structure events go to SDL's own connection only; the host's event
    // mask on its window is its own and stays as it is. The server has done
    // these requests, and those SDL made for the window, before the open
    // returns: a host that destroys its window right after the open must not
    // meet their errors on SDL's connection later, whatever the X server's load.
    Display *display = info.info.x11.display;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, info.info.x11.window, &attributes) != 0) {
        XSelectInput(display, info.info.x11.window, attributes.your_event_mask | StructureNotifyMask);
        XSync(display, False);
    }
}
