// RAII holders for the library objects the engine owns. Each holder frees its
// object with the library's own release call, so a member that was never
// allocated releases as nothing and an error path leaks nothing.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

struct AvFormatInputCloser {
    void operator()(AVFormatContext *ctx) const { avformat_close_input(&ctx); }
};
struct AvFormatOutputFreer {
    void operator()(AVFormatContext *ctx) const { avformat_free_context(ctx); }
};
struct AvCodecContextFreer {
    void operator()(AVCodecContext *ctx) const { avcodec_free_context(&ctx); }
};
struct AvFrameFreer {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct AvPacketFreer {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct SwsContextFreer {
    void operator()(SwsContext *ctx) const { sws_freeContext(ctx); }
};
struct SwrContextFreer {
    void operator()(SwrContext *ctx) const { swr_free(&ctx); }
};
struct AvFilterGraphFreer {
    void operator()(AVFilterGraph *graph) const { avfilter_graph_free(&graph); }
};
struct AvBufferFreer {
    void operator()(void *data) const { av_free(data); }
};
struct AvFifoFreer {
    void operator()(AVFifo *fifo) const { av_fifo_freep2(&fifo); }
};
// The plane pointer array of av_samples_alloc_array_and_samples together with
// the sample buffer its first entry points to.
struct AvSampleArrayFreer {
    void operator()(uint8_t **planes) const {
        av_freep(&planes[0]);
        av_free(planes);
    }
};

using FormatInputHolder = std::unique_ptr<AVFormatContext, AvFormatInputCloser>;
using FormatOutputHolder = std::unique_ptr<AVFormatContext, AvFormatOutputFreer>;
using CodecContextHolder = std::unique_ptr<AVCodecContext, AvCodecContextFreer>;
using FrameHolder = std::unique_ptr<AVFrame, AvFrameFreer>;
using PacketHolder = std::unique_ptr<AVPacket, AvPacketFreer>;
using SwsHolder = std::unique_ptr<SwsContext, SwsContextFreer>;
using SwrHolder = std::unique_ptr<SwrContext, SwrContextFreer>;
using FilterGraphHolder = std::unique_ptr<AVFilterGraph, AvFilterGraphFreer>;
using FifoHolder = std::unique_ptr<AVFifo, AvFifoFreer>;
using SampleArrayHolder = std::unique_ptr<uint8_t *, AvSampleArrayFreer>;
// A buffer from av_malloc / av_mallocz.
template <typename T>
using AvBufferHolder = std::unique_ptr<T, AvBufferFreer>;
