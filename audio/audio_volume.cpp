// ApplyVolume.
#include "audio/audio_volume.h"

#include <algorithm>
#include <limits>

void ApplyVolume(int16_t *samples, int32_t count, double factor) {
    if (factor == 1.0) {
        return;
    }
    const double scaled = std::clamp(factor * 256.0, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                     static_cast<double>(std::numeric_limits<int32_t>::max()));
    const auto f = static_cast<int64_t>(static_cast<int32_t>(scaled));
    for (int32_t i = 0; i < count; ++i) {
        const int64_t value = (static_cast<int64_t>(samples[i]) * f + 128) >> 8;
        samples[i] = static_cast<int16_t>(std::clamp<int64_t>(value, -32768, 32767));
    }
}
