// The host side of the player benchmarks: a 960x540 X window of its own with
// a player playing a file in it, as a host application would set it up.
#pragma once

#include <X11/Xlib.h>

#include <string>

#include "quorvel.h"

struct BenchHost {
    Display *display = nullptr;
    Window window = 0;
    PlayerCtx *player = nullptr;
};

// Opens the display, maps the window and starts playing the file. 0 when it
// plays; 2 without an X display, 3 when the player could not play.
inline int StartBenchHost(const std::string &file, BenchHost *host) {
    host->display = XOpenDisplay(nullptr);
    if (host->display == nullptr) {
        return 2;
    }
    const int screen = DefaultScreen(host->display);
    host->window = XCreateSimpleWindow(host->display, RootWindow(host->display, screen), 0, 0, 960, 540, 0,
                                       BlackPixel(host->display, screen), BlackPixel(host->display, screen));
    XMapWindow(host->display, host->window);
    XSync(host->display, False);
    host->player = Quorvel_Create(static_cast<QuorvelWindow>(host->window));
    if (host->player == nullptr || Quorvel_OpenFile(host->player, file.c_str()) != 0 ||
        Quorvel_Play(host->player) != 0) {
        return 3;
    }
    return 0;
}

// Closes the player and the window.
inline void EndBenchHost(BenchHost *host) {
    if (host->player != nullptr) {
        Quorvel_Close(host->player);
        host->player = nullptr;
    }
    if (host->display != nullptr) {
        XDestroyWindow(host->display, host->window);
        XCloseDisplay(host->display);
        host->display = nullptr;
    }
}
