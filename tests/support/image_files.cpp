#include "support/image_files.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace {

struct Yuv {
    uint8_t y, u, v;
};
struct Rgb {
    int r, g, b;
};

// Limited-range BT.601 values of the quadrant colours, in kQuadrantColours order.
constexpr Yuv kQuadrantYuv[] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
constexpr Rgb kQuadrantRgb[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

}  // namespace

std::vector<uint8_t> MakeQuadrantPicture(int width, int height) {
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height + 2u * chromaWidth * chromaHeight);
    uint8_t *luma = picture.data();
    uint8_t *u = luma + width * height;
    uint8_t *v = u + chromaWidth * chromaHeight;
    auto quadrant = [](int x, int y, int w, int h) { return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0); };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            luma[y * width + x] = kQuadrantYuv[quadrant(x, y, width, height)].y;
        }
    }
    for (int y = 0; y < chromaHeight; ++y) {
        for (int x = 0; x < chromaWidth; ++x) {
            const Yuv &c = kQuadrantYuv[quadrant(x, y, chromaWidth, chromaHeight)];
            u[y * chromaWidth + x] = c.u;
            v[y * chromaWidth + x] = c.v;
        }
    }
    return picture;
}

char NearestQuadrantColour(int red, int green, int blue) {
    for (int i = 0; i < 4; ++i) {
        const Rgb &c = kQuadrantRgb[i];
        if (std::abs(c.r - red) < 48 && std::abs(c.g - green) < 48 && std::abs(c.b - blue) < 48) {
            return kQuadrantColours[i];
        }
    }
    return '?';
}

std::string ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

char BmpColourAt(const std::string &bmp, int width, int storedRow, int x) {
    const size_t at = 54 + (static_cast<size_t>(storedRow) * width + x) * 4;
    return NearestQuadrantColour(static_cast<uint8_t>(bmp[at + 2]), static_cast<uint8_t>(bmp[at + 1]),
                                 static_cast<uint8_t>(bmp[at]));
}

char DecodedImage::ColourAt(int x, int y) const {
    const uint8_t *p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
    return NearestQuadrantColour(p[0], p[1], p[2]);
}

std::string DecodedImage::Quadrants() const {
    if (!ok) {
        return "";
    }
    const int left = width / 4, right = width * 3 / 4, top = height / 4, bottom = height * 3 / 4;
    return {ColourAt(left, top), ColourAt(right, top), ColourAt(left, bottom), ColourAt(right, bottom)};
}

DecodedImage ReadImageFile(const std::string &path) {
    DecodedImage image;
    AVFormatContext *format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        return image;
    }
    AVCodecContext *decoder = nullptr;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    if (avformat_find_stream_info(format, nullptr) >= 0 && format->nb_streams > 0) {
        const AVCodecParameters *par = format->streams[0]->codecpar;
        const AVCodec *codec = avcodec_find_decoder(par->codec_id);
        decoder = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
        if (decoder != nullptr && avcodec_parameters_to_context(decoder, par) >= 0 &&
            avcodec_open2(decoder, codec, nullptr) >= 0) {
            bool got = false;
            while (!got && av_read_frame(format, packet) >= 0) {
                if (avcodec_send_packet(decoder, packet) >= 0) {
                    got = avcodec_receive_frame(decoder, frame) >= 0;
                }
                av_packet_unref(packet);
            }
            if (!got && avcodec_send_packet(decoder, nullptr) >= 0) {
                got = avcodec_receive_frame(decoder, frame) >= 0;
            }
            if (got) {
                image.codec = par->codec_id;
                image.width = frame->width;
                image.height = frame->height;
                image.rgb.resize(static_cast<size_t>(frame->width) * frame->height * 3);
                SwsContext *sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                                 frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr,
                                                 nullptr, nullptr);
                uint8_t *dst[1] = {image.rgb.data()};
                int dstStride[1] = {frame->width * 3};
                image.ok = sws != nullptr && sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst,
                                                       dstStride) == frame->height;
                sws_freeContext(sws);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return image;
}
