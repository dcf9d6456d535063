// The image file writer of the player snapshot: BMP by its own writer, PNG and
// JPEG through the "image2" muxer.
#include "snapshot/image_file_writer.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "platform/files.h"
#include "platform/trace.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

constexpr int32_t kBmpHeaderBytes = 54;
constexpr int32_t kBmpFileHeaderBytes = 14;
constexpr int32_t kBmpInfoHeaderBytes = 40;
constexpr int32_t kBmpPixelsPerMetre = 100;
constexpr int kMuxerFileNameCapacity = 1024;
constexpr int kMuxerPacketSize = 2048;

void PutLe16(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The extension is the text from the last '.' of the path; none without '.'.
bool HasExtension(const char *path, const char *extension) {
    const char *dot = std::strrchr(path, '.');
    return dot != nullptr && strcasecmp(dot, extension) == 0;
}

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};

// A frame of the given format and size with its own planes; null on failure.
FrameHolder AllocatePicture(AVPixelFormat format, int32_t width, int32_t height) {
    FrameHolder frame(av_frame_alloc());
    if (!frame) {
        return nullptr;
    }
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        return nullptr;
    }
    return frame;
}

// Converts a picture into a new frame of the target format and size with a
// bicubic converter made for this picture only; null on failure.
FrameHolder ConvertPicture(const AVFrame *picture, AVPixelFormat from, int32_t fromWidth,
                           int32_t fromHeight, AVPixelFormat to, int32_t toWidth, int32_t toHeight) {
    SwsHolder converter(sws_getContext(fromWidth, fromHeight, from, toWidth, toHeight, to, SWS_BICUBIC,
                                       nullptr, nullptr, nullptr));
    if (!converter) {
        return nullptr;
    }
    FrameHolder converted = AllocatePicture(to, toWidth, toHeight);
    if (!converted) {
        return nullptr;
    }
    if (sws_scale(converter.get(), picture->data, picture->linesize, 0, fromHeight, converted->data,
                  converted->linesize) <= 0) {
        return nullptr;
    }
    return converted;
}

}  // namespace

AVPixelFormat ChooseEncoderPixelFormat(const AVPixelFormat *supported) {
    if (supported == nullptr || supported[0] == AV_PIX_FMT_NONE) {
        return AV_PIX_FMT_YUV420P;
    }
    bool hasPlanar = false;
    for (const AVPixelFormat *format = supported; *format != AV_PIX_FMT_NONE; ++format) {
        if (*format == AV_PIX_FMT_YUVJ420P) {
            return AV_PIX_FMT_YUVJ420P;
        }
        hasPlanar = hasPlanar || *format == AV_PIX_FMT_YUV420P;
    }
    return hasPlanar ? AV_PIX_FMT_YUV420P : supported[0];
}

CYUV2Pic::CYUV2Pic() = default;

CYUV2Pic::~CYUV2Pic() = default;

bool CYUV2Pic::SetOutputPath(const char *path) {
    output_path[0] = '\0';
    if (path == nullptr) {
        return false;
    }
    const size_t length = std::strlen(path);
    if (length >= sizeof(output_path)) {
        return false;
    }
    std::memcpy(output_path, path, length + 1);
    return true;
}

int32_t CYUV2Pic::WritePicture() {
    if (picture == nullptr) {
        return 0;
    }
    if (output_path[0] == '\0' || output_width <= 0 || output_height <= 0 || picture_width <= 0 ||
        picture_height <= 0) {
        return 0;
    }
    if (HasExtension(output_path, ".bmp")) {
        return WriteBmpRoute();
    }
    return WriteMuxerRoute(HasExtension(output_path, ".png"));
}

int32_t CYUV2Pic::WriteBmpRoute() {
    const int64_t rowBytes = static_cast<int64_t>(output_width) * 4;
    const int64_t imageBytes = rowBytes * output_height;
    if (imageBytes > std::numeric_limits<int32_t>::max() - kBmpHeaderBytes) {
        return 0;
    }
    const AVFrame *source = picture;
    FrameHolder converted;
    if (picture_format != AV_PIX_FMT_BGRA || picture_width != output_width ||
        picture_height != output_height) {
        converted = ConvertPicture(picture, static_cast<AVPixelFormat>(picture_format), picture_width,
                                   picture_height, AV_PIX_FMT_BGRA, output_width, output_height);
        if (!converted) {
            return 0;
        }
        source = converted.get();
    }
    std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[static_cast<size_t>(imageBytes)]);
    if (!rows) {
        return 0;
    }
    // Bottom row first; each source row is read at the picture's own stride,
    // which may be wider than the row.
    for (int32_t row = 0; row < output_height; ++row) {
        const uint8_t *from = source->data[0] + static_cast<ptrdiff_t>(output_height - 1 - row) * source->linesize[0];
        std::memcpy(rows.get() + row * rowBytes, from, static_cast<size_t>(rowBytes));
    }
    return WriteBmpFile(rows.get(), output_width, output_height, 32, output_path);
}

int32_t CYUV2Pic::WriteBmpFile(const uint8_t *rows, int32_t width, int32_t height, int32_t bits,
                               const char *path) {
    if (rows == nullptr || path == nullptr || width <= 0 || height <= 0 || bits != 32) {
        return 0;
    }
    const int64_t imageBytes64 = static_cast<int64_t>(width) * height * bits / 8;
    if (imageBytes64 > std::numeric_limits<int32_t>::max() - kBmpHeaderBytes) {
        return 0;
    }
    const auto imageBytes = static_cast<uint32_t>(imageBytes64);

    uint8_t fileHeader[kBmpFileHeaderBytes] = {};
    PutLe16(fileHeader + 0, 0x4D42);
    PutLe32(fileHeader + 2, imageBytes + kBmpHeaderBytes);
    PutLe32(fileHeader + 10, kBmpHeaderBytes);

    uint8_t infoHeader[kBmpInfoHeaderBytes] = {};
    PutLe32(infoHeader + 0, kBmpInfoHeaderBytes);
    PutLe32(infoHeader + 4, static_cast<uint32_t>(width));
    PutLe32(infoHeader + 8, static_cast<uint32_t>(height));
    PutLe16(infoHeader + 12, 1);
    PutLe16(infoHeader + 14, static_cast<uint32_t>(bits));
    PutLe32(infoHeader + 20, imageBytes);
    PutLe32(infoHeader + 24, kBmpPixelsPerMetre);
    PutLe32(infoHeader + 28, kBmpPixelsPerMetre);

    // Only a regular file (new or replaced) is written: a named pipe nobody
    // reads would hold the writes for ever.
    const int fd = PlatformOpenForWrite(path, 0666);
    if (fd < 0) {
        return 0;
    }
    std::unique_ptr<FILE, FileCloser> file(fdopen(fd, "wb"));
    if (!file) {
        PlatformCloseFile(fd);
        return 0;
    }
    const bool written = std::fwrite(fileHeader, sizeof(fileHeader), 1, file.get()) == 1 &&
                         std::fwrite(infoHeader, sizeof(infoHeader), 1, file.get()) == 1 &&
                         std::fwrite(rows, imageBytes, 1, file.get()) == 1;
    // A failing close means buffered bytes never reached the file.
    const bool closed = std::fclose(file.release()) == 0;
    return written && closed ? 1 : 0;
}

int32_t CYUV2Pic::WriteMuxerRoute(bool png) {
    const AVOutputFormat *format = av_guess_format("image2", nullptr, nullptr);
    if (format == nullptr) {
        return 0;
    }
    // Chosen for this picture only; the muxer's own default is left as it is.
    const AVCodecID codec = png ? AV_CODEC_ID_PNG : format->video_codec;

    char fileName[kMuxerFileNameCapacity];
    std::snprintf(fileName, sizeof(fileName), "%s", output_path);
    // The muxer's open of a named pipe would wait for a reader: only regular
    // (or new) files are written.
    if (!PlatformMediaPathAllowed(fileName)) {
        return 0;
    }

    // Whatever happens below, the encoder, the file and the context go with
    // the call.
    struct MuxerCleanup {
        CYUV2Pic &writer;
        ~MuxerCleanup() {
            writer.encoder.reset();
            AVFormatContext *ctx = writer.output_ctx.get();
            if (ctx != nullptr && !(ctx->oformat->flags & AVFMT_NOFILE)) {
                avio_closep(&ctx->pb);
            }
            writer.output_ctx.reset();
            writer.stream = nullptr;
        }
    } cleanup{*this};

    AVFormatContext *ctx = nullptr;
    if (avformat_alloc_output_context2(&ctx, format, nullptr, fileName) < 0 || ctx == nullptr) {
        return 0;
    }
    output_ctx.reset(ctx);
    TraceText(fileName);
    // The path names the file literally: a "%d" in it is no frame-number pattern.
    if (av_opt_set_int(ctx->priv_data, "update", 1, 0) < 0) {
        return 0;
    }
    if (!AddVideoStream(codec)) {
        return 0;
    }
    ctx->packet_size = kMuxerPacketSize;
    if (!OpenVideoEncoder()) {
        return 0;
    }
    if (!(format->flags & AVFMT_NOFILE) && avio_open(&ctx->pb, fileName, AVIO_FLAG_WRITE) < 0) {
        return 0;
    }
    av_dump_format(ctx, 0, fileName, 1);
    if (avformat_write_header(ctx, nullptr) < 0) {
        return 0;
    }
    if (!EncodeAndWrite()) {
        return 0;
    }
    return av_write_trailer(ctx) < 0 ? 0 : 1;
}

int32_t CYUV2Pic::EncodeAndWrite() {
    AVCodecContext *enc = encoder.get();
    FrameHolder frame;
    if (enc->pix_fmt == picture_format && picture_width == output_width &&
        picture_height == output_height) {
        // The picture in the encoder's format: encoded from its own planes.
        frame.reset(av_frame_alloc());
        if (!frame) {
            return 0;
        }
        for (int plane = 0; plane < AV_NUM_DATA_POINTERS; ++plane) {
            frame->data[plane] = picture->data[plane];
            frame->linesize[plane] = picture->linesize[plane];
        }
        frame->format = picture_format;
        frame->width = picture_width;
        frame->height = picture_height;
    } else {
        frame = ConvertPicture(picture, static_cast<AVPixelFormat>(picture_format), picture_width,
                               picture_height, enc->pix_fmt, output_width, output_height);
        if (!frame) {
            return 0;
        }
    }
    frame->pts = 0;
    if (avcodec_send_frame(enc, frame.get()) < 0 || avcodec_send_frame(enc, nullptr) < 0) {
        return 0;
    }
    PacketHolder packet(av_packet_alloc());
    if (!packet || avcodec_receive_packet(enc, packet.get()) < 0) {
        return 0;
    }
    packet->stream_index = stream->index;
    av_packet_rescale_ts(packet.get(), enc->time_base, stream->time_base);
    return av_write_frame(output_ctx.get(), packet.get()) < 0 ? 0 : 1;
}

int32_t CYUV2Pic::AddVideoStream(AVCodecID codec) {
    if (codec == AV_CODEC_ID_NONE || !output_ctx) {
        return 0;
    }
    AVStream *created = avformat_new_stream(output_ctx.get(), nullptr);
    if (created == nullptr) {
        return 0;
    }
    stream = created;
    stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    const AVCodec *codecInfo = avcodec_find_encoder(codec);
    if (codecInfo == nullptr) {
        return 0;
    }
    CodecContextHolder context(avcodec_alloc_context3(codecInfo));
    if (!context) {
        return 0;
    }
    context->codec_id = codec;
    context->codec_type = AVMEDIA_TYPE_VIDEO;
    context->width = output_width;
    context->height = output_height;
    context->time_base = AVRational{1, 25};
    context->pix_fmt = ChooseEncoderPixelFormat(codecInfo->pix_fmts);
    if (codec == AV_CODEC_ID_PNG) {
        context->pix_fmt = AV_PIX_FMT_RGBA;
    }
    encoder = std::move(context);
    return 1;
}

int32_t CYUV2Pic::OpenVideoEncoder() {
    if (!encoder || stream == nullptr) {
        return 0;
    }
    const AVCodec *codecInfo = avcodec_find_encoder(encoder->codec_id);
    if (codecInfo == nullptr) {
        return 0;
    }
    if (avcodec_open2(encoder.get(), codecInfo, nullptr) < 0) {
        return 0;
    }
    if (avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0) {
        return 0;
    }
    stream->time_base = encoder->time_base;
    return 1;
}
