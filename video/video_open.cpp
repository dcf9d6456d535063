// OpenVideoStream and the facts of a video stream it reads.
#include "video/video_open.h"


#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
}

#include "common/frame_thread_call.h"
#include "core/error_code.h"
#include "platform/clock.h"
#include "source/stream_facts.h"
#include "video/picture_convert.h"

namespace {

// The video decoder for a codec: the named H.264 and MPEG-4 part 2 decoders,
// else the library's decoder for the id.
const AVCodec *FindVideoDecoder(AVCodecID id) {
    if (id == AV_CODEC_ID_H264) {
        return avcodec_find_decoder_by_name("h264");
    }
    if (id == AV_CODEC_ID_MPEG4) {
        return avcodec_find_decoder_by_name("mpeg4");
    }
    return avcodec_find_decoder(id);
}

}  // namespace

ErrorCode OpenVideoStream(MediaCtx *media) {
    StreamState *is = media->stream.get();
    AVFormatContext *format = is->format.get();
    AVStream *stream = format->streams[media->video_stream_index.load()];
    is->video_stream = stream;

    CodecContextHolder decoder(avcodec_alloc_context3(nullptr));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) {
        return QV_ERROR(kKindNoMemory);
    }
    decoder->pkt_timebase = stream->time_base;
    media->video_decoder = std::move(decoder);
    AVCodecContext *ctx = media->video_decoder.get();

    media->frame_rate = ChooseFrameRate(stream->avg_frame_rate, stream->r_frame_rate);
    if (media->network_source.load() != 0 && media->prebuffer_seconds >= 0.0) {
        media->prebuffer_threshold = PrebufferThreshold(media->prebuffer_seconds, media->frame_rate);
    }
    media->width = ctx->width;
    media->height = ctx->height;
    media->video_bit_rate = static_cast<int32_t>(ctx->bit_rate);
    if (stream->duration != AV_NOPTS_VALUE) {
        media->video_stream_duration = static_cast<int64_t>(av_q2d(stream->time_base) * stream->duration);
    }
    media->rotation = StreamRotation(stream);
    if (ctx->sample_aspect_ratio.num != 0) {
        media->display_aspect = SampleAspectDisplayAspect(ctx->width, ctx->height, ctx->sample_aspect_ratio);
    } else if (ctx->height > 0) {
        media->display_aspect =
            static_cast<double>(static_cast<float>(ctx->width) / static_cast<float>(ctx->height));
    }

    const StatusCallback status = media->status_callback.load();
    if (ctx->extradata_size > 0 && status != nullptr) {
        VideoConfigInfo config{};
        config.nSize = ctx->extradata_size;
        config.pData = ctx->extradata;
        status(QUORVEL_STATUS_VIDEO_CONFIG, &config, media->status_user.load());
    }

    if (media->width == 0 || media->height == 0) {
        return QV_ERROR(kKindBadSource);
    }
    // A header may claim any size; the library's own picture size check
    // refuses what no decoder would allocate, before this buffer is made.
    if (media->width < 0 || media->height < 0 ||
        av_image_check_size(static_cast<unsigned>(media->width), static_cast<unsigned>(media->height), 0,
                            nullptr) < 0) {
        return QV_ERROR(kKindBadSource);
    }
    const int64_t picture_bytes = static_cast<int64_t>(media->width) * media->height * 3 / 2;
    if (picture_bytes >= INT32_MAX) {
        return QV_ERROR(kKindBadSource);
    }
    media->picture_buffer.reset(static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(picture_bytes) + 1)));
    if (!media->picture_buffer) {
        return QV_ERROR(kKindNoMemory);
    }
    media->picture_buffer_size = static_cast<int32_t>(picture_bytes);

    if (format->duration != AV_NOPTS_VALUE) {
        media->duration = static_cast<double>(format->duration) / 1000000.0;
    }
    media->frame_duration = 1.0 / media->frame_rate;

    const AVCodec *codec = FindVideoDecoder(ctx->codec_id);
    if (codec == nullptr) {
        return QV_ERROR(kKindNoDecoder);
    }
    // Frame and slice threads, one per processor up to 16: a 4K picture takes
    // longer than its screen time on one core.
    ctx->thread_count = VideoDecoderThreadCount();
    ctx->thread_type = kDecoderThreadTypes;
    if (media->live_source.load() != 0) {
        // Frame threads hold back one picture per thread: a live picture
        // comes out of the decoder as soon as its packet went in.
        ctx->thread_type = FF_THREAD_SLICE;
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        return QV_ERROR(kKindDecoderOpen);
    }

    if (media->frame_mode.load() == kFrameModeBgra && !media->output_picture) {
        media->output_picture = AllocateBgraPicture(ctx->width, ctx->height);
        if (!media->output_picture) {
            return QV_ERROR(kKindNoMemory);
        }
    }
    return 0;
}

int32_t PrebufferThreshold(double prebuffer_seconds, double frame_rate) {
    const double counted_rate = frame_rate > 30.0 ? 30.0 : frame_rate;
    return static_cast<int32_t>(prebuffer_seconds * counted_rate);
}

int VideoDecoderThreadCount() {
    if (!kThreadedPlayerDecoding) {
        return 1;
    }
    constexpr int kMostThreads = 16;
    // The processors this process may run on, which a pinned process has
    // fewer of than the machine.
    const int processors = PlatformUsableProcessorCount();
    return processors > kMostThreads ? kMostThreads : processors;
}

