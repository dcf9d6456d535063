// The system-neutral part of the image codecs.
#include "platform/image_codecs.h"

bool ImageBitmapArgumentsValid(int32_t width, int32_t height, int32_t stride, int32_t format, const uint8_t *scan0) {
    return scan0 != nullptr && width > 0 && height > 0 && format == kPixelFormat32bppArgb &&
           static_cast<int64_t>(stride) >= static_cast<int64_t>(width) * 4;
}
