// The place of a decoded picture in the media, for choosing the picture at a
// time. A picture's presentation time is its best-effort timestamp: the
// decoder's own estimate from the presentation and decoding stamps it saw,
// which keeps to display order where the packets' decoding stamps do not.
//
// Some containers (AVI) time their packets in decoding order only: their key
// frames carry no presentation stamp, and the pictures of a stream with
// B-frames come out of the decoder stamped the reorder delay after their
// place. For those the delay is taken off again, so that the first picture
// stands at the stream's start and the key frames at their own stamps.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// Seconds to take off the presentation times of the pictures of `stream`,
// judged by one of its key frames: the reorder delay when the key frame
// carries only a decoding stamp, else 0.
inline double DecodeOrderPictureDelay(const AVStream *stream, const AVPacket *keyFrame, double frameDuration) {
    if (keyFrame->pts != AV_NOPTS_VALUE || keyFrame->dts == AV_NOPTS_VALUE || stream->codecpar->video_delay <= 0 ||
        frameDuration <= 0.0) {
        return 0.0;
    }
    return stream->codecpar->video_delay * frameDuration;
}

// True when the picture carries a presentation time.
inline bool HasPictureTime(const AVFrame *picture) { return picture->best_effort_timestamp != AV_NOPTS_VALUE; }

// Seconds of the picture's place on the stream's timestamps; `fallback` when
// it carries no time.
inline double PictureSeconds(const AVFrame *picture, double timeBase, double delay, double fallback) {
    if (!HasPictureTime(picture)) {
        return fallback;
    }
    return static_cast<double>(picture->best_effort_timestamp) * timeBase - delay;
}
