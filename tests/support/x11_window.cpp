#include "support/x11_window.h"

#include <X11/Xutil.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// SDL loads the GL libraries with each player's renderer on a test window and
// unloads them at close. Holding them for the whole test program keeps the
// driver's process-lifetime allocations attributable, so that leak checks
// recognise them as the driver's.
const bool kGlDriversHeld = [] {
    for (const char *library : {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
        dlopen(library, RTLD_LAZY | RTLD_GLOBAL);
    }
    return true;
}();

}  // namespace

// A loaded X server may refuse a connection now and then: try a few times.
Display *OpenTestDisplay() {
    for (int attempt = 0; attempt < 40; ++attempt) {
        errno = 0;
        Display *display = XOpenDisplay(nullptr);
        if (display != nullptr) {
            if (attempt > 0) {
                std::fprintf(stderr, "X display opened after %d attempts\n", attempt + 1);
            }
            return display;
        }
        std::fprintf(stderr, "XOpenDisplay failed: %s\n", std::strerror(errno));
        usleep(50000);
    }
    return nullptr;
}

bool HaveXDisplay() {
    Display *display = OpenTestDisplay();
    if (display == nullptr) {
        return false;
    }
    XCloseDisplay(display);
    return true;
}

TestWindow::TestWindow(int width, int height) {
    display_ = OpenTestDisplay();
    if (display_ == nullptr) {
        return;
    }
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, width, height, 0,
                                  BlackPixel(display_, screen), BlackPixel(display_, screen));
    // The server keeps the window's pixels while another test's window
    // covers it, so that a capture reads what the player drew there.
    XSetWindowAttributes keep{};
    keep.backing_store = Always;
    XChangeWindowAttributes(display_, window_, CWBackingStore, &keep);
    XSelectInput(display_, window_, StructureNotifyMask | ExposureMask);
    XMapWindow(display_, window_);
    // Wait until the window is mapped so that it can be drawn into.
    for (;;) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify) {
            break;
        }
    }
    XSync(display_, False);
}

TestWindow::~TestWindow() {
    if (display_ != nullptr) {
        if (window_ != 0) {
            XDestroyWindow(display_, window_);
        }
        XCloseDisplay(display_);
    }
}

void TestWindow::Resize(int width, int height) {
    XResizeWindow(display_, window_, width, height);
    XSync(display_, False);
}

std::vector<uint32_t> TestWindow::Capture(int *width, int *height) {
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, window_, &attributes);
    *width = attributes.width;
    *height = attributes.height;
    std::vector<uint32_t> pixels;
    XImage *image = XGetImage(display_, window_, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return pixels;
    }
    pixels.resize(static_cast<size_t>(attributes.width) * attributes.height);
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            pixels[static_cast<size_t>(y) * attributes.width + x] =
                static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF);
        }
    }
    XDestroyImage(image);
    return pixels;
}

uint32_t TestWindow::PixelAt(int x, int y) {
    XImage *image = XGetImage(display_, window_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return 0;
    }
    const uint32_t pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return pixel;
}
