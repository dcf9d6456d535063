// VideoClockOf.
#include "video/video_clock.h"

#include <initializer_list>

extern "C" {
#include <libavutil/avutil.h>
}

double VideoClockOf(int64_t frame_pts, int64_t frame_dts, int64_t packet_pts,
                    AVRational time_base, double previous_clock, double frame_rate, double speed) {
    int64_t timestamp = AV_NOPTS_VALUE;
    for (int64_t candidate : {frame_pts, frame_dts, packet_pts}) {
        if (candidate != AV_NOPTS_VALUE) {
            timestamp = candidate;
            break;
        }
    }
    double t = 0.0;
    if (timestamp != AV_NOPTS_VALUE && time_base.den != 0) {
        t = static_cast<double>(time_base.num) / static_cast<double>(time_base.den) *
            static_cast<double>(timestamp);
        if (t < 0.0) {
            t = previous_clock + (frame_rate > 0.0 ? 1.0 / frame_rate : 0.0);
        }
    }
    if (speed > 0.0) {
        t = t / speed;
    }
    return t;
}
