#include "thumb_size.h"

#include <algorithm>
#include <cmath>

ThumbSize FitThumbnail(int picture_width, int picture_height, double display_aspect, int box) {
    ThumbSize size;
    if (picture_width <= 0 || picture_height <= 0) {
        return size;
    }
    box = std::max(box, 2);
    const double aspect = display_aspect > 0.0 && std::isfinite(display_aspect)
                              ? display_aspect
                              : static_cast<double>(picture_width) / picture_height;
    // Within [0, box] whatever the aspect, so the rounding cannot overflow.
    const double exact = aspect >= 1.0 ? box / aspect : box * aspect;
    int shorter = static_cast<int>(std::lround(std::clamp(exact, 0.0, static_cast<double>(box))));
    if (shorter & 1) {
        shorter += shorter < box ? 1 : -1;
    }
    shorter = std::clamp(shorter, 2, box);
    size.width = aspect >= 1.0 ? box : shorter;
    size.height = aspect >= 1.0 ? shorter : box;
    return size;
}
