// The frame number the numbered fixtures carry: eight columns of equal width
// across the picture, column n white when bit n of the number is set, black
// when it is not.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the number from a picture of `width` x `height` through `grey(x, y)`,
// the brightness 0-255 of a pixel; columns are counted from the right when
// the picture is mirrored. -1 when a column is neither black nor white.
template <typename Grey>
int NumberedPictureFrame(int width, int height, bool mirrored, Grey grey) {
    const int column = width / 8;
    int number = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const int place = mirrored ? 7 - bit : bit;
        const int value = grey(place * column + column / 2, height / 2);
        if (value > 170) {
            number |= 1 << bit;
        } else if (value > 60) {
            return -1;
        }
    }
    return number;
}

// The number in a BGRA picture with rows of `pitch` bytes (its red value).
inline int NumberedBgraFrame(const uint8_t *pixels, int width, int height, int pitch) {
    return NumberedPictureFrame(width, height, false, [&](int x, int y) {
        return static_cast<int>(pixels[static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * 4 + 2]);
    });
}
