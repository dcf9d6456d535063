// ChooseFrameRate, SampleAspectDisplayAspect and StreamRotation.
#include "source/stream_facts.h"

#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavutil/display.h>
}

namespace {

constexpr int kLargestReducedTerm = 1048576;

}  // namespace

double ChooseFrameRate(AVRational average, AVRational real_base) {
    double rate = kDefaultFrameRate;
    if (average.num > 0 && average.den > 0) {
        rate = av_q2d(average);
    } else if (real_base.num > 0 && real_base.den > 0) {
        rate = av_q2d(real_base);
    }
    return rate >= kMaxFrameRate ? kMaxFrameRate : rate;
}

double SampleAspectDisplayAspect(int width, int height, AVRational sample_aspect) {
    const int64_t num = static_cast<int64_t>(width) * sample_aspect.num;
    const int64_t den = static_cast<int64_t>(height) * sample_aspect.den;
    if (sample_aspect.num == 0 || den == 0) {
        return 0.0;
    }
    int reduced_num = 0;
    int reduced_den = 0;
    av_reduce(&reduced_num, &reduced_den, num, den, kLargestReducedTerm);
    return reduced_den == 0 ? 0.0 : static_cast<double>(reduced_num) / reduced_den;
}

int32_t StreamRotation(const AVStream *stream) {
    const AVDictionaryEntry *tag = av_dict_get(stream->metadata, "rotate", nullptr, 0);
    if (tag != nullptr) {
        return static_cast<int32_t>(std::strtol(tag->value, nullptr, 10));
    }
    size_t size = 0;
    const uint8_t *matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix == nullptr || size < 9 * sizeof(int32_t)) {
        return 0;
    }
    const double counter_clockwise = av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
    if (std::isnan(counter_clockwise)) {
        return 0;
    }
    int32_t degrees = static_cast<int32_t>(std::lround(-counter_clockwise));
    if (degrees < 0) {
        degrees += 360;
    }
    return degrees;
}
