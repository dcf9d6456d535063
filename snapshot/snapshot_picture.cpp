// SnapshotPicture: rebuilds the planar picture of a packed 4:2:0 record, turns
// and mirrors it with a small filter graph and hands it to the file writer.
#include "snapshot/snapshot_picture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "snapshot/image_file_writer.h"
#include "subtitle/picture_blend.h"
#include "subtitle/subtitle_renderer.h"
#include "video/picture_convert.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

namespace {

// Software scaler flags for scalers the graph inserts by itself: bilinear.
constexpr int kSnapshotScalerFlags = 2;

// Copies rows of a packed plane into a frame plane of another stride.
void CopyPlane(const uint8_t *from, int32_t width, int32_t height, uint8_t *to, int toStride) {
    for (int32_t row = 0; row < height; ++row) {
        std::memcpy(to + static_cast<ptrdiff_t>(row) * toStride, from + static_cast<ptrdiff_t>(row) * width,
                    static_cast<size_t>(width));
    }
}

// The planar 4:2:0 frame of a packed record; null when the record's data does
// not hold its picture or on allocation failure.
FrameHolder CopyPackedPicture(const PictureRecord &record) {
    if (record.data == nullptr || record.width <= 0 || record.height <= 0) {
        return nullptr;
    }
    const PackedYuvLayout layout = PackedYuvLayoutOf(record.width, record.height);
    if (layout.size == 0 || record.size < layout.size) {
        return nullptr;
    }
    FrameHolder frame(av_frame_alloc());
    if (!frame) {
        return nullptr;
    }
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = record.width;
    frame->height = record.height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return nullptr;
    }
    CopyPlane(record.data, record.width, record.height, frame->data[0], frame->linesize[0]);
    CopyPlane(record.data + layout.u_offset, layout.chroma_width, layout.chroma_height, frame->data[1],
              frame->linesize[1]);
    CopyPlane(record.data + layout.v_offset, layout.chroma_width, layout.chroma_height, frame->data[2],
              frame->linesize[2]);
    return frame;
}

struct FilterInOutFreer {
    void operator()(AVFilterInOut *inout) const { avfilter_inout_free(&inout); }
};
using FilterInOutHolder = std::unique_ptr<AVFilterInOut, FilterInOutFreer>;

// The graph of one snapshot and what it yields; lives for one call.
struct SnapshotFilterState {
    AVFilterContext *sink = nullptr;    // owned by graph
    AVFilterContext *source = nullptr;  // owned by graph
    FilterGraphHolder graph;
    FrameHolder filtered;               // null when the graph yielded nothing
};

// Runs the picture through "src" -> description -> "out". False on any
// failure of the graph; true with state.filtered null when the sink had no
// picture ready.
bool FilterSnapshot(SnapshotFilterState &state, AVFrame *picture, const std::string &description) {
    state.graph.reset(avfilter_graph_alloc());
    if (!state.graph) {
        return false;
    }
    // Time base 1/1000000; the sample aspect ratio given as width:height.
    char sourceArgs[256];
    std::snprintf(sourceArgs, sizeof(sourceArgs), "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                  picture->width, picture->height, AV_PIX_FMT_YUV420P, 1, 1000000, picture->width,
                  picture->height);
    if (avfilter_graph_create_filter(&state.source, avfilter_get_by_name("buffer"), "src", sourceArgs, nullptr,
                                     state.graph.get()) < 0) {
        return false;
    }
    if (avfilter_graph_create_filter(&state.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                     state.graph.get()) < 0) {
        return false;
    }
    const AVPixelFormat sinkFormats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    if (av_opt_set_int_list(state.sink, "pix_fmts", sinkFormats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0) {
        return false;
    }
    char scalerOptions[32];
    std::snprintf(scalerOptions, sizeof(scalerOptions), "flags=0x%X", kSnapshotScalerFlags);
    state.graph->scale_sws_opts = av_strdup(scalerOptions);
    if (state.graph->scale_sws_opts == nullptr) {
        return false;
    }

    FilterInOutHolder outputs(avfilter_inout_alloc());
    FilterInOutHolder inputs(avfilter_inout_alloc());
    if (!outputs || !inputs) {
        return false;
    }
    outputs->name = av_strdup("in");
    outputs->filter_ctx = state.source;
    outputs->pad_idx = 0;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = state.sink;
    inputs->pad_idx = 0;
    if (outputs->name == nullptr || inputs->name == nullptr) {
        return false;
    }
    AVFilterInOut *inputsEnd = inputs.release();
    AVFilterInOut *outputsEnd = outputs.release();
    const int parsed =
        avfilter_graph_parse_ptr(state.graph.get(), description.c_str(), &inputsEnd, &outputsEnd, nullptr);
    avfilter_inout_free(&inputsEnd);
    avfilter_inout_free(&outputsEnd);
    if (parsed < 0) {
        return false;
    }

    picture->pts = 0;
    picture->format = AV_PIX_FMT_YUV420P;
    if (avfilter_graph_config(state.graph.get(), nullptr) < 0) {
        return false;
    }
    // The reference is kept so the unfiltered picture stays usable when the
    // sink yields nothing.
    if (av_buffersrc_add_frame_flags(state.source, picture, AV_BUFFERSRC_FLAG_PUSH | AV_BUFFERSRC_FLAG_KEEP_REF) <
        0) {
        return false;
    }
    state.filtered.reset(av_frame_alloc());
    if (!state.filtered) {
        return false;
    }
    const int received = av_buffersink_get_frame(state.sink, state.filtered.get());
    if (received == AVERROR(EAGAIN)) {
        state.filtered.reset();
        return true;
    }
    return received >= 0;
}

}  // namespace

std::string SnapshotFilterDescription(int32_t angle, int32_t hflip, int32_t vflip) {
    std::string description;
    auto append = [&description](const char *piece) {
        if (!description.empty()) {
            description += ",";
        }
        description += piece;
    };
    if (angle == 90) {
        append("transpose=1");
    } else if (angle == 180) {
        append("transpose=1,transpose=1");
    } else if (angle == 270) {
        append("transpose=2");
    }
    if (hflip != 0) {
        append("hflip");
    }
    if (vflip != 0) {
        append("vflip");
    }
    return description;
}

void SnapshotOutputSize(const PictureRecord &picture, int32_t *width, int32_t *height) {
    const bool exchanged = picture.angle == 90 || picture.angle == 270;
    *width = exchanged ? picture.height : picture.width;
    *height = exchanged ? picture.width : picture.height;
}

void SnapshotPicture(const PictureRecord *picture, const char *path, MediaCtx *subtitles) {
    if (picture == nullptr || picture->format != kFrameModeYuv || path == nullptr || path[0] == '\0') {
        return;
    }
    CYUV2Pic writer;
    if (!writer.SetOutputPath(path)) {
        return;
    }
    int32_t outputWidth = 0;
    int32_t outputHeight = 0;
    SnapshotOutputSize(*picture, &outputWidth, &outputHeight);

    FrameHolder source = CopyPackedPicture(*picture);
    if (!source) {
        return;
    }
    const AVFrame *chosen = source.get();
    SnapshotFilterState state;
    // Nothing to apply (no flip and an angle other than 90, 180, 270): the
    // picture is written as it is.
    const std::string description = SnapshotFilterDescription(picture->angle, picture->hflip, picture->vflip);
    if (!description.empty()) {
        if (!FilterSnapshot(state, source.get(), description)) {
            return;
        }
        if (state.filtered) {
            chosen = state.filtered.get();
        }
    }
    // A picture whose size is not the image's (the graph yielded nothing for
    // a turn) is not written rather than read out of its planes.
    if (chosen->width != outputWidth || chosen->height != outputHeight) {
        return;
    }
    if (subtitles != nullptr && subtitles->subtitle_render.load() != 0) {
        AVFrame *drawn = state.filtered ? state.filtered.get() : source.get();
        SubtitleDrawOnYuvFrame(subtitles, drawn);
        chosen = drawn;
    }
    writer.picture = chosen;
    writer.picture_format = AV_PIX_FMT_YUV420P;
    writer.picture_width = outputWidth;
    writer.picture_height = outputHeight;
    writer.output_width = outputWidth;
    writer.output_height = outputHeight;
    writer.WritePicture();
}
