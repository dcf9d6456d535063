// CYUV2Pic: writes one decoded picture to one image file. The extension of the
// output path chooses the route: ".bmp" (any letter case) goes through the
// class's own 32-bit BMP writer; every other name goes through the "image2"
// muxer, encoded as PNG for ".png" and with the muxer's default encoder (JPEG)
// otherwise.
#pragma once

#include <cstdint>

#include "common/av_holders.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

// Capacity of the output path, terminating NUL included.
constexpr int32_t kSnapshotPathCapacity = 260;

// The pixel format an encoder is given for a picture: the full-range 4:2:0
// of a JPEG encoder when it lists it (its standard form), else planar 4:2:0
// when listed, else the list's first entry. No list: planar 4:2:0.
AVPixelFormat ChooseEncoderPixelFormat(const AVPixelFormat *supported);

class CYUV2Pic {
public:
    CYUV2Pic();
    virtual ~CYUV2Pic();
    CYUV2Pic(const CYUV2Pic &) = delete;
    CYUV2Pic &operator=(const CYUV2Pic &) = delete;

    // Copies the path into the output path. A path that does not fit the
    // field is refused (false) and leaves the field empty, so nothing is
    // written.
    bool SetOutputPath(const char *path);

    // Encodes the picture into the output path: 1 when the file was written,
    // 0 otherwise. A late failure may leave a partly written file.
    int32_t WritePicture();

    // Writes a 32-bit BMP: the 14-byte file header, the 40-byte information
    // header, then width x height x 4 bytes of rows, bottom row first, in
    // mode "wb+". 1 when all three parts were written completely, else 0.
    static int32_t WriteBmpFile(const uint8_t *rows, int32_t width, int32_t height, int32_t bits,
                                const char *path);

    // Adds the video stream of the output context and prepares its encoder
    // context for the output size. 1, or 0 on failure.
    int32_t AddVideoStream(AVCodecID codec);
    // Opens the encoder of the stream. 1, or 0 on failure.
    int32_t OpenVideoEncoder();

    char output_path[kSnapshotPathCapacity] = {};
    AVStream *stream = nullptr;                // owned by output_ctx
    int32_t picture_format = AV_PIX_FMT_NONE;  // AVPixelFormat of picture
    const AVFrame *picture = nullptr;          // not owned: plane pointers and strides
    FormatOutputHolder output_ctx;             // while a file is being written
    int32_t output_width = 0;
    int32_t output_height = 0;
    int32_t picture_width = 0;
    int32_t picture_height = 0;
    CodecContextHolder encoder;                // the stream's encoder context

private:
    int32_t WriteBmpRoute();
    int32_t WriteMuxerRoute(bool png);
    int32_t EncodeAndWrite();
};
