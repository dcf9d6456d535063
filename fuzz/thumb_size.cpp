// The thumbnail strip's picture sizing on any picture size, claimed aspect
// and box: every thumbnail must fit in the box, with even sides of at least 2
// and the longer side the box itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "thumb_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int32_t width = 0;
    int32_t height = 0;
    double aspect = 0.0;
    uint16_t box = 0;
    if (size < sizeof width + sizeof height + sizeof aspect + sizeof box) {
        return 0;
    }
    std::memcpy(&width, data, sizeof width);
    std::memcpy(&height, data + 4, sizeof height);
    std::memcpy(&aspect, data + 8, sizeof aspect);
    std::memcpy(&box, data + 16, sizeof box);
    // The command takes widths of 16 to 4096.
    const int side = 16 + box % (4096 - 16 + 1);
    const ThumbSize fitted = FitThumbnail(width, height, aspect, side);
    if (width <= 0 || height <= 0) {
        if (fitted.width != 0 || fitted.height != 0) {
            std::abort();
        }
        return 0;
    }
    const int longer = fitted.width > fitted.height ? fitted.width : fitted.height;
    const int shorter = fitted.width > fitted.height ? fitted.height : fitted.width;
    if (longer != side || shorter < 2 || shorter > side || ((shorter & 1) != 0 && shorter != side)) {
        std::abort();
    }
    return 0;
}
