// The orientation filter description and graph.
#include "video/video_filter.h"

#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "subtitle/subtitle_renderer.h"
#include "video/picture_convert.h"
#include "video/video_clock.h"

namespace {

// The scaling method of scalers the graph inserts: point (nearest neighbour).
constexpr int kGraphScalerFlags = 0x10;

void AppendPiece(std::string &description, const char *piece) {
    if (!description.empty()) {
        description += ",";
    }
    description += piece;
}

struct InOutFreer {
    void operator()(AVFilterInOut *inout) const { avfilter_inout_free(&inout); }
};
using InOutHolder = std::unique_ptr<AVFilterInOut, InOutFreer>;

AVFilterInOut *MakeEnd(const char *name, AVFilterContext *filter) {
    AVFilterInOut *end = avfilter_inout_alloc();
    if (end == nullptr) {
        return nullptr;
    }
    end->name = av_strdup(name);
    end->filter_ctx = filter;
    end->pad_idx = 0;
    end->next = nullptr;
    if (end->name == nullptr) {
        avfilter_inout_free(&end);
    }
    return end;
}

}  // namespace

bool OrientationInGraph(int32_t subtitle_kind, int32_t subtitle_stream_index) {
    return subtitle_kind > 0 || subtitle_stream_index >= 0;
}

std::string VideoFilterDescription(int32_t user_angle, int32_t stream_rotation, int32_t hflip,
                                   int32_t vflip, bool in_graph) {
    std::string description;
    if (!in_graph) {
        return description;
    }
    const int64_t angle = (static_cast<int64_t>(user_angle) + stream_rotation) % 360;
    if (angle > 0) {
        switch (angle) {
        case 90:
            AppendPiece(description, "transpose=1");
            break;
        case 180:
            AppendPiece(description, "transpose=1,transpose=1");
            break;
        case 270:
            AppendPiece(description, "transpose=2");
            break;
        default:
            AppendPiece(description, "");
            break;
        }
    }
    if (hflip != 0) {
        AppendPiece(description, "hflip");
    }
    if (vflip != 0) {
        AppendPiece(description, "vflip");
    }
    return description;
}

int BuildVideoFilterGraph(MediaCtx *media) {
    media->filter_graph.reset();
    media->filter_source = nullptr;
    media->filter_sink = nullptr;
    AVCodecContext *decoder = media->video_decoder.get();
    StreamState *is = media->stream.get();
    if (decoder == nullptr) {
        return AVERROR(EINVAL);
    }
    const AVPixelFormat formats[] = {decoder->pix_fmt, AV_PIX_FMT_NONE};

    media->filter_graph.reset(avfilter_graph_alloc());
    AVFilterGraph *graph = media->filter_graph.get();
    if (graph == nullptr) {
        return AVERROR(ENOMEM);
    }
    AVRational aspect = decoder->sample_aspect_ratio;
    if (is->video_stream != nullptr && is->video_stream->sample_aspect_ratio.num != 0) {
        aspect = is->video_stream->sample_aspect_ratio;
    }
    // Width, height, pixel format, time base 1/1000000 and sample aspect
    // ratio, by name: this library generation reads positional arguments in
    // another order (the aspect ratio before the time base).
    char arguments[512];
    std::snprintf(arguments, sizeof arguments,
                  "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", decoder->width,
                  decoder->height, static_cast<int>(decoder->pix_fmt), 1, 1000000, aspect.num,
                  aspect.den);
    int result = avfilter_graph_create_filter(&media->filter_source, avfilter_get_by_name("buffer"),
                                              "src", arguments, nullptr, graph);
    if (result < 0) {
        return result;
    }
    result = avfilter_graph_create_filter(&media->filter_sink, avfilter_get_by_name("buffersink"),
                                          "out", nullptr, nullptr, graph);
    if (result < 0) {
        return result;
    }
    result = av_opt_set_int_list(media->filter_sink, "pix_fmts", formats, AV_PIX_FMT_NONE,
                                 AV_OPT_SEARCH_CHILDREN);
    if (result < 0) {
        return result;
    }
    char scaler_options[32];
    std::snprintf(scaler_options, sizeof scaler_options, "flags=0x%X", kGraphScalerFlags);
    av_freep(&graph->scale_sws_opts);
    graph->scale_sws_opts = av_strdup(scaler_options);

    if (media->filter_description) {
        // The library would pass an empty chain straight through; without a
        // piece to apply there is to be no graph.
        if (media->filter_description[0] == '\0') {
            return AVERROR(EINVAL);
        }
        InOutHolder outputs(MakeEnd("in", media->filter_source));
        InOutHolder inputs(MakeEnd("out", media->filter_sink));
        if (!outputs || !inputs) {
            return AVERROR(ENOMEM);
        }
        AVFilterInOut *inputs_raw = inputs.release();
        AVFilterInOut *outputs_raw = outputs.release();
        result = avfilter_graph_parse_ptr(graph, media->filter_description.get(), &inputs_raw,
                                          &outputs_raw, nullptr);
        avfilter_inout_free(&inputs_raw);
        avfilter_inout_free(&outputs_raw);
        if (result < 0) {
            return result;
        }
        media->filter_description.reset();
    }
    result = avfilter_graph_config(graph, nullptr);
    return result < 0 ? result : 1;
}

void RebuildVideoFilter(MediaCtx *media) {
    std::lock_guard<std::mutex> lock(media->presentation_mutex);
    const bool in_graph =
        OrientationInGraph(media->subtitle_kind.load(), media->subtitle_stream_index.load());
    media->orientation_in_graph = in_graph ? 1 : 0;
    const std::string description =
        VideoFilterDescription(media->user_angle.load(), media->rotation, media->hflip.load(),
                               media->vflip.load(), in_graph);
    std::unique_ptr<char[]> stored(new (std::nothrow) char[description.size() + 1]);
    if (stored) {
        std::memcpy(stored.get(), description.c_str(), description.size() + 1);
    }
    media->filter_description = std::move(stored);
    if (!media->filter_description || BuildVideoFilterGraph(media) <= 0) {
        media->filter_graph.reset();
        media->filter_source = nullptr;
        media->filter_sink = nullptr;
    }
    media->rebuild_filter = 0;
}

int FilterVideoPicture(MediaCtx *media, AVFrame *picture,
                       const std::function<void(AVFrame *)> &deliver) {
    // Keep the reference: the decoded picture stays for a paused re-show.
    int result = av_buffersrc_add_frame_flags(media->filter_source, picture,
                                              AV_BUFFERSRC_FLAG_PUSH | AV_BUFFERSRC_FLAG_KEEP_REF);
    if (result < 0) {
        return result;
    }
    if (!media->filtered_picture) {
        media->filtered_picture.reset(av_frame_alloc());
        if (!media->filtered_picture) {
            return AVERROR(ENOMEM);
        }
    }
    AVFrame *filtered = media->filtered_picture.get();
    for (;;) {
        av_frame_unref(filtered);
        if (av_buffersink_get_frame(media->filter_sink, filtered) < 0) {
            break;
        }
        deliver(filtered);
    }
    av_frame_unref(filtered);
    return 0;
}

void PresentPreviewPicture(MediaCtx *media, AVFrame *picture) {
    if (media == nullptr || picture == nullptr) {
        return;
    }
    // A setting changed since the last picture goes into this one.
    if (media->rebuild_filter.load() != 0) {
        RebuildVideoFilter(media);
    }
    std::lock_guard<std::mutex> lock(media->presentation_mutex);
    if (!media->seek_picture) {
        media->seek_picture.reset(av_frame_alloc());
    }
    if (media->seek_picture) {
        av_frame_unref(media->seek_picture.get());
        media->seek_picture_waiting = av_frame_ref(media->seek_picture.get(), picture) == 0 ? 1 : 0;
    }
    // The picture is handed over at its own time: a picture the decode
    // thread stamped between the host's seek and its carrying out left the
    // clock at its time.
    StreamState *is = media->stream.get();
    if (is->video_stream != nullptr && (picture->pts != AV_NOPTS_VALUE || picture->pkt_dts != AV_NOPTS_VALUE)) {
        is->video_clock = VideoClockOf(picture->pts, picture->pkt_dts, AV_NOPTS_VALUE, is->video_stream->time_base,
                                       is->video_clock.load(), media->frame_rate, media->speed.load());
    }
    const SubtitlePictureTimeScope subtitleTime(media, picture);
    if (media->filter_graph) {
        FilterVideoPicture(media, picture, [media](AVFrame *filtered) {
            ConvertPictureForMode(media, filtered);
        });
    } else {
        ConvertPictureForMode(media, picture);
    }
}
