// The host side of the video-wall benchmark: one 1920x1080 host window with a
// child window per player in a 4x4 grid (480x270 each), and the pictures each
// child window presented, as counted by the preloaded present counter.
#pragma once

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <array>
#include <chrono>
#include <thread>

#include "quorvel.h"

constexpr int kWallColumns = 4;
constexpr int kWallRows = 4;
constexpr int kWallCells = kWallColumns * kWallRows;
constexpr int kWallCellWidth = 480;
constexpr int kWallCellHeight = 270;

class WallHost {
public:
    WallHost() {
        for (int attempt = 0; attempt < 40 && display_ == nullptr; ++attempt) {
            display_ = XOpenDisplay(nullptr);
            if (display_ == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (display_ == nullptr) {
            return;
        }
        const int screen = DefaultScreen(display_);
        host_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, kWallColumns * kWallCellWidth,
                                    kWallRows * kWallCellHeight, 0, BlackPixel(display_, screen),
                                    BlackPixel(display_, screen));
        for (int i = 0; i < kWallCells; ++i) {
            cells_[i] = XCreateSimpleWindow(display_, host_, (i % kWallColumns) * kWallCellWidth,
                                            (i / kWallColumns) * kWallCellHeight, kWallCellWidth, kWallCellHeight, 0,
                                            BlackPixel(display_, screen), BlackPixel(display_, screen));
        }
        XMapSubwindows(display_, host_);
        XMapWindow(display_, host_);
        XSync(display_, False);
        presents_ = reinterpret_cast<PresentsOf>(dlsym(RTLD_DEFAULT, "quorvel_presents_of_window"));
    }
    ~WallHost() {
        if (display_ != nullptr) {
            XDestroyWindow(display_, host_);
            XCloseDisplay(display_);
        }
    }
    WallHost(const WallHost &) = delete;
    WallHost &operator=(const WallHost &) = delete;

    // False without an X display or without the present counter preloaded.
    bool ok() const { return display_ != nullptr && presents_ != nullptr; }
    QuorvelWindow cell(int i) const { return static_cast<QuorvelWindow>(cells_[i]); }
    // New pictures the cell's window presented so far.
    long Presents(int i) const { return presents_(static_cast<unsigned long>(cells_[i])); }

private:
    using PresentsOf = long (*)(unsigned long);
    Display *display_ = nullptr;
    Window host_ = 0;
    std::array<Window, kWallCells> cells_{};
    PresentsOf presents_ = nullptr;
};
