// What the renderer's outputs draw: the subtitle at one target size.
#pragma once

#include <cstdint>
#include <vector>

// The subtitle at one target size: premultiplied B, G, R, A bytes of the
// rectangle (x, y, w, h) of the target that holds everything drawn; w or h 0
// when nothing is drawn.
struct SubtitleOverlay {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    std::vector<uint8_t> pixels;
};

// The two targets drawn at: the pictures (handed over, snapshot) and the
// window's picture rectangle. Each keeps its own layout between calls.
enum class SubtitleTarget { kPicture = 0, kWindow = 1 };
