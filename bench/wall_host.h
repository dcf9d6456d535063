// The host side of the video-wall benchmark: one 1920x1080 host window with a
// child window per player in a 4x4 grid (480x270 each), and the pictures each
// child window presented, as counted by the preloaded present counter.
#pragma once

#include <dlfcn.h>

#include "support/wall_windows.h"

constexpr int kWallCellWidth = 480;
constexpr int kWallCellHeight = 270;

class WallHost {
public:
    WallHost() : windows_(kWallCellWidth, kWallCellHeight) {
        presents_ = reinterpret_cast<PresentsOf>(dlsym(RTLD_DEFAULT, "quorvel_presents_of_window"));
    }
    WallHost(const WallHost &) = delete;
    WallHost &operator=(const WallHost &) = delete;

    // False without an X display or without the present counter preloaded.
    bool ok() const { return windows_.ok() && presents_ != nullptr; }
    QuorvelWindow cell(int i) const { return windows_.cell(i); }
    // New pictures the cell's window presented so far.
    long Presents(int i) const { return presents_(windows_.cell_id(i)); }

private:
    using PresentsOf = long (*)(unsigned long);
    WallWindows windows_;
    PresentsOf presents_ = nullptr;
};
