#include "support/large_subtitles.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

struct InputCloser {
    void operator()(AVFormatContext *format) const { avformat_close_input(&format); }
};
struct OutputCloser {
    void operator()(AVFormatContext *format) const {
        if (format->pb != nullptr) {
            avio_closep(&format->pb);
        }
        avformat_free_context(format);
    }
};
struct CodecFreer {
    void operator()(AVCodecContext *codec) const { avcodec_free_context(&codec); }
};
struct PacketFreer {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};

}  // namespace

bool WriteLargeDvdSubtitles(const std::string &clip, const std::string &out, int count, int size,
                            double seconds) {
    AVFormatContext *rawInput = nullptr;
    if (avformat_open_input(&rawInput, clip.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    std::unique_ptr<AVFormatContext, InputCloser> input(rawInput);
    if (avformat_find_stream_info(input.get(), nullptr) < 0 || input->nb_streams != 2) {
        return false;
    }
    AVFormatContext *rawOutput = nullptr;
    if (avformat_alloc_output_context2(&rawOutput, nullptr, "matroska", out.c_str()) < 0) {
        return false;
    }
    std::unique_ptr<AVFormatContext, OutputCloser> output(rawOutput);
    for (unsigned i = 0; i < 2; ++i) {
        AVStream *copy = avformat_new_stream(output.get(), nullptr);
        if (copy == nullptr || avcodec_parameters_copy(copy->codecpar, input->streams[i]->codecpar) < 0) {
            return false;
        }
        copy->codecpar->codec_tag = 0;
        copy->time_base = input->streams[i]->time_base;
    }
    const AVCodec *encoder = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
    std::unique_ptr<AVCodecContext, CodecFreer> subtitles(avcodec_alloc_context3(encoder));
    if (encoder == nullptr || !subtitles) {
        return false;
    }
    subtitles->width = size;
    subtitles->height = size;
    subtitles->time_base = AVRational{1, 1000};
    if (avcodec_open2(subtitles.get(), encoder, nullptr) < 0) {
        return false;
    }
    AVStream *subtitleOut = avformat_new_stream(output.get(), nullptr);
    if (subtitleOut == nullptr || avcodec_parameters_from_context(subtitleOut->codecpar, subtitles.get()) < 0) {
        return false;
    }
    subtitleOut->time_base = AVRational{1, 1000};
    if (avio_open(&output->pb, out.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(output.get(), nullptr) < 0) {
        return false;
    }

    // Every pixel colour 1, opaque white.
    std::vector<uint8_t> indices(static_cast<size_t>(size) * size, 1);
    uint32_t palette[4] = {0x00000000, 0xFFFFFFFF, 0xFF000000, 0xFF808080};
    const int64_t stepMs = static_cast<int64_t>(seconds * 1000.0) / count;
    std::vector<std::unique_ptr<AVPacket, PacketFreer>> pictures;
    // The encoder asks for room by the picture's size; the code it writes is
    // a few bytes a line.
    std::vector<uint8_t> encoded(static_cast<size_t>(size) * size * 2 + (1 << 16));
    for (int i = 0; i < count; ++i) {
        AVSubtitleRect rect{};
        rect.type = SUBTITLE_BITMAP;
        rect.w = size;
        rect.h = size;
        rect.nb_colors = 4;
        rect.data[0] = indices.data();
        rect.linesize[0] = size;
        rect.data[1] = reinterpret_cast<uint8_t *>(palette);
        rect.linesize[1] = 4 * 4;
        AVSubtitleRect *rects[1] = {&rect};
        AVSubtitle subtitle{};
        subtitle.end_display_time = static_cast<uint32_t>(stepMs);
        subtitle.num_rects = 1;
        subtitle.rects = rects;
        subtitle.pts = i * stepMs * 1000;
        const int bytes =
            avcodec_encode_subtitle(subtitles.get(), encoded.data(), static_cast<int>(encoded.size()), &subtitle);
        std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
        if (bytes <= 0 || !packet || av_new_packet(packet.get(), bytes) != 0) {
            return false;
        }
        std::memcpy(packet->data, encoded.data(), static_cast<size_t>(bytes));
        packet->stream_index = 2;
        packet->pts = packet->dts = i * stepMs;
        packet->duration = stepMs;
        pictures.push_back(std::move(packet));
    }
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    size_t next = 0;
    bool ok = packet != nullptr;
    while (ok && av_read_frame(input.get(), packet.get()) >= 0) {
        const int index = packet->stream_index;
        av_packet_rescale_ts(packet.get(), input->streams[index]->time_base, output->streams[index]->time_base);
        packet->pos = -1;
        while (ok && next < pictures.size() &&
               av_compare_ts(packet->dts, output->streams[index]->time_base, pictures[next]->dts,
                             AVRational{1, 1000}) >= 0) {
            ok = av_interleaved_write_frame(output.get(), pictures[next++].get()) >= 0;
        }
        ok = ok && av_interleaved_write_frame(output.get(), packet.get()) >= 0;
        av_packet_unref(packet.get());
    }
    while (ok && next < pictures.size()) {
        ok = av_interleaved_write_frame(output.get(), pictures[next++].get()) >= 0;
    }
    return ok && av_write_trailer(output.get()) >= 0;
}
