// Picture conversion for the two frame modes and the picture adjustment.
//
// Mode 1000 converts each picture to packed BGRA (pitch width x 4) for the
// host. Mode 1003 converts it to planar 4:2:0 and packs the three planes into
// the engine's picture buffer, then applies brightness, contrast and
// saturation; the render thread and the snapshot read that packed buffer.
//
// Packed 4:2:0 layout (format 1003) of a w x h picture, the one layout that
// the packing, the renderer and the snapshot all use:
//   chroma width  cw = (w + 1) / 2, chroma height ch = (h + 1) / 2
//   Y at offset 0:            h rows of w bytes (pitch w)
//   U at offset w*h:          ch rows of cw bytes (pitch cw)
//   V at offset w*h + cw*ch:  ch rows of cw bytes (pitch cw)
//   size w*h + 2*cw*ch
// No padding between rows or planes. For even w and h this is exactly
// U at w*h, V at w*h + (w*h)/4, chroma pitch w/2, size (w*h*3)/2. For odd
// sizes the chroma planes keep their last column and row (the scaler and the
// IYUV texture round the chroma size up the same way), so every consumer
// reads whole planes and nothing lies past the buffer. Use PackedYuvLayoutOf
// rather than computing offsets by hand.
//
// The conversions run on the decode thread, the demux thread's seek preview
// and the host's thread during a seek while stopped; they share the cached
// scaler and the conversion targets and take no lock of their own.
#pragma once

#include <cstdint>

#include "core/media_ctx.h"

struct PackedYuvLayout {
    int32_t width = 0;
    int32_t height = 0;
    int32_t chroma_width = 0;    // also the chroma pitch
    int32_t chroma_height = 0;
    int32_t u_offset = 0;
    int32_t v_offset = 0;
    int32_t size = 0;            // bytes of the whole packed picture
};

// The packed layout of a w x h picture; all zero when w or h is not positive
// or the picture would not fit in 31 bits.
PackedYuvLayout PackedYuvLayoutOf(int32_t width, int32_t height);

// Mode 1000: converts the picture to BGRA in the output picture and hands a
// BGRA record (pts = video clock in microseconds) to the frame callback.
ErrorCode ConvertPictureBgra(MediaCtx *media, AVFrame *picture);

// Mode 1003: converts the picture to planar 4:2:0, keeps a copy as the kept
// picture, packs it into the picture buffer (growing it when the picture
// needs more room), applies BCS and hands the record (pts 0) to the frame
// callback.
ErrorCode ConvertPictureYuv(MediaCtx *media, AVFrame *picture);

// Converts by the frame mode of the engine (1003 or 1000; other modes: kind 2),
// without the picture slot. For the seek paths.
ErrorCode ConvertPictureForMode(MediaCtx *media, AVFrame *picture);

// In-place brightness, contrast and saturation of a packed 4:2:0 picture of
// w x h (planes laid out as PackedYuvLayoutOf says). 0 is neutral for each.
void AdjustPictureBcs(uint8_t *y, uint8_t *u, uint8_t *v, int32_t width, int32_t height,
                      int32_t brightness, int32_t contrast, int32_t saturation);

// The two 256-entry tables of AdjustPictureBcs.
void BuildContrastTable(int32_t contrast, uint8_t table[256]);
void BuildSaturationTable(int32_t saturation, uint8_t table[256]);
// The brightness formula for one luma byte, clamped to 0..255.
uint8_t BrightenLuma(int32_t luma, int32_t brightness);

// A BGRA picture of the size with rows of exactly width * 4 bytes; null when
// the frame or its pixels were not obtained. The output picture of frame
// mode 1000 is one of these.
FrameHolder AllocateBgraPicture(int width, int height);
