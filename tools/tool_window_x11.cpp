#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "tool_window.h"

namespace {

class X11Window : public ToolWindow {
public:
    X11Window(Display *display, Window window, Atom deleteWindow)
        : display_(display), window_(window), deleteWindow_(deleteWindow) {}
    ~X11Window() override {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    QuorvelWindow Handle() const override { return static_cast<QuorvelWindow>(window_); }
    void Resize(int width, int height) override { XResizeWindow(display_, window_, width, height); }
    bool NextKey(ToolKey *key, bool *closed) override {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow_) {
                *closed = true;
            }
            if (event.type == KeyPress && KeyOf(XLookupKeysym(&event.xkey, 0), key)) {
                return true;
            }
        }
        return false;
    }

private:
    static bool KeyOf(KeySym symbol, ToolKey *key) {
        switch (symbol) {
            case XK_q: case XK_Escape: *key = ToolKey::kQuit; return true;
            case XK_space: *key = ToolKey::kPause; return true;
            case XK_Left: *key = ToolKey::kBack; return true;
            case XK_Right: *key = ToolKey::kForward; return true;
            case XK_period: *key = ToolKey::kStepOn; return true;
            case XK_comma: *key = ToolKey::kStepBack; return true;
            case XK_Page_Up: *key = ToolKey::kNextChapter; return true;
            case XK_Page_Down: *key = ToolKey::kPreviousChapter; return true;
            case XK_Up: *key = ToolKey::kLouder; return true;
            case XK_Down: *key = ToolKey::kQuieter; return true;
            case XK_v: *key = ToolKey::kSubtitles; return true;
            case XK_a: *key = ToolKey::kVisual; return true;
            case XK_s: *key = ToolKey::kSnapshot; return true;
            default: return false;
        }
    }

    Display *display_;
    Window window_;
    Atom deleteWindow_;
};

}  // namespace

bool ToolWindow::ScreenSize(int *width, int *height, std::string *why) {
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        *why = "no X display (set DISPLAY)";
        return false;
    }
    const int screen = DefaultScreen(display);
    *width = DisplayWidth(display, screen);
    *height = DisplayHeight(display, screen);
    XCloseDisplay(display);
    return true;
}

std::unique_ptr<ToolWindow> ToolWindow::Open(const std::string &title, int width, int height, std::string *why) {
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        *why = "no X display (set DISPLAY)";
        return nullptr;
    }
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, width, height, 0,
                                              BlackPixel(display, screen), BlackPixel(display, screen));
    XStoreName(display, window, title.c_str());
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &deleteWindow, 1);
    XMapWindow(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) {
            break;
        }
    }
    return std::unique_ptr<ToolWindow>(new X11Window(display, window, deleteWindow));
}
