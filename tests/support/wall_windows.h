// A video wall's windows: one host window with a 4x4 grid of child windows,
// one per player, on an X display connection of its own.
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <thread>

#include "quorvel.h"

constexpr int kWallColumns = 4;
constexpr int kWallRows = 4;
constexpr int kWallCells = kWallColumns * kWallRows;

class WallWindows {
public:
    // Tries for about two seconds (40 times, 50 ms apart). If every try fails, display_ stays null
    // and the window ids stay 0, so check ok() before using a cell.
    WallWindows(int cellWidth, int cellHeight) {
        // A loaded X server may refuse a connection now and then.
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
        host_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, kWallColumns * cellWidth,
                                    kWallRows * cellHeight, 0, BlackPixel(display_, screen),
                                    BlackPixel(display_, screen));
        for (int i = 0; i < kWallCells; ++i) {
            // Cells are numbered row by row: i = 6 gives column 6 % 4 = 2 and row 6 / 4 = 1, so
            // its corner is at (2 * cellWidth, cellHeight) inside the host.
            cells_[i] = XCreateSimpleWindow(display_, host_, (i % kWallColumns) * cellWidth,
                                            (i / kWallColumns) * cellHeight, cellWidth, cellHeight, 0,
                                            BlackPixel(display_, screen), BlackPixel(display_, screen));
        }
        // Mapped children stay unviewable until their parent is mapped, so the grid appears
        // together with the host.
        XMapSubwindows(display_, host_);
        XMapWindow(display_, host_);
        // Waits until the server has handled the requests above, so the ids are valid for other
        // connections too.
        XSync(display_, False);
    }
    ~WallWindows() {
        if (display_ != nullptr) {
            // Destroying the host destroys its child windows as well.
            XDestroyWindow(display_, host_);
            XCloseDisplay(display_);
        }
    }
    WallWindows(const WallWindows &) = delete;
    WallWindows &operator=(const WallWindows &) = delete;

    bool ok() const { return display_ != nullptr; }
    // The index is not checked: i must be from 0 to kWallCells - 1.
    QuorvelWindow cell(int i) const { return static_cast<QuorvelWindow>(cells_[i]); }
    unsigned long cell_id(int i) const { return static_cast<unsigned long>(cells_[i]); }

private:
    Display *display_ = nullptr;
    Window host_ = 0;
    std::array<Window, kWallCells> cells_{};
};
