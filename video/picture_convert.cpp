// Conversion of decoded pictures for the frame callback, and the brightness,
// contrast and saturation adjustment of packed 4:2:0 pictures.
#include "video/picture_convert.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

#include "core/clocks.h"
#include "core/error_code.h"

namespace {

// Bicubic, the scaler's flag value 4.
constexpr int kScalerMethod = SWS_BICUBIC;

// The angle still to apply: (user angle + stream rotation) remainder 360,
// truncated toward zero.
int32_t PendingAngle(const MediaCtx *media) {
    return (media->user_angle.load() + media->rotation) % 360;
}

// The cached scaler from the picture to w x h of the target format.
SwsContext *CachedScaler(MediaCtx *media, const AVFrame *picture, AVPixelFormat target) {
    media->scaler.reset(sws_getCachedContext(
        media->scaler.release(), picture->width, picture->height,
        static_cast<AVPixelFormat>(picture->format), picture->width, picture->height, target,
        kScalerMethod, nullptr, nullptr, nullptr));
    return media->scaler.get();
}

bool HasSize(const AVFrame *frame, int32_t width, int32_t height) {
    return frame->width == width && frame->height == height;
}

// The planar 4:2:0 target of w x h in the holder, made anew when there is
// none or its size differs; null when it could not be made.
AVFrame *EnsureYuvPicture(FrameHolder &target, int32_t width, int32_t height) {
    if (target && !HasSize(target.get(), width, height)) {
        target.reset();
    }
    if (!target) {
        FrameHolder frame(av_frame_alloc());
        if (!frame) {
            return nullptr;
        }
        frame->width = width;
        frame->height = height;
        frame->format = AV_PIX_FMT_YUV420P;
        if (av_frame_get_buffer(frame.get(), 0) < 0) {
            return nullptr;
        }
        target = std::move(frame);
    }
    return target.get();
}

void CallFrameCallback(MediaCtx *media, const PictureRecord &record) {
    FrameCallback callback = media->frame_callback.load();
    if (callback != nullptr) {
        callback(&record, media->callback_user.load());
    }
}


// Writes the table entry of every source byte to the destination (which may
// be the source itself), eight bytes per load and store so that the stores
// cannot be taken to change the table.
void MapBytes(uint8_t *dst, const uint8_t *src, size_t count, const uint8_t table[256]) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint8_t in[8];
        uint8_t out[8];
        std::memcpy(in, src + i, 8);
        for (int k = 0; k < 8; ++k) {
            out[k] = table[in[k]];
        }
        std::memcpy(dst + i, out, 8);
    }
    for (; i < count; ++i) {
        dst[i] = table[src[i]];
    }
}

// The lookups of the adjustment: brightness then contrast folded into one
// luma table, and the saturation table for both chroma planes.
struct BcsTables {
    uint8_t luma[256];
    uint8_t chroma[256];
};

void BuildBcsTables(int32_t brightness, int32_t contrast, int32_t saturation, BcsTables &tables) {
    uint8_t contrast_table[256];
    BuildContrastTable(contrast, contrast_table);
    BuildSaturationTable(saturation, tables.chroma);
    for (int32_t i = 0; i < 256; ++i) {
        tables.luma[i] = contrast_table[BrightenLuma(i, brightness)];
    }
}

// Packs rows of a plane contiguously, through the table when one is given.
void PackPlane(uint8_t *dst, const uint8_t *src, int32_t src_pitch, int32_t row_bytes,
               int32_t rows, const uint8_t *table) {
    for (int32_t row = 0; row < rows; ++row) {
        uint8_t *to = dst + static_cast<size_t>(row) * row_bytes;
        const uint8_t *from = src + static_cast<ptrdiff_t>(row) * src_pitch;
        if (table == nullptr) {
            std::memcpy(to, from, row_bytes);
        } else {
            MapBytes(to, from, static_cast<size_t>(row_bytes), table);
        }
    }
}

}  // namespace

PackedYuvLayout PackedYuvLayoutOf(int32_t width, int32_t height) {
    PackedYuvLayout layout;
    if (width <= 0 || height <= 0) {
        return layout;
    }
    const int64_t luma = static_cast<int64_t>(width) * height;
    const int64_t chroma_width = (static_cast<int64_t>(width) + 1) / 2;
    const int64_t chroma_height = (static_cast<int64_t>(height) + 1) / 2;
    const int64_t size = luma + 2 * chroma_width * chroma_height;
    if (size >= std::numeric_limits<int32_t>::max()) {
        return layout;
    }
    layout.width = width;
    layout.height = height;
    layout.chroma_width = static_cast<int32_t>(chroma_width);
    layout.chroma_height = static_cast<int32_t>(chroma_height);
    layout.u_offset = static_cast<int32_t>(luma);
    layout.v_offset = static_cast<int32_t>(luma + chroma_width * chroma_height);
    layout.size = static_cast<int32_t>(size);
    return layout;
}

ErrorCode ConvertPictureBgra(MediaCtx *media, AVFrame *picture) {
    if (media == nullptr || picture == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    const int32_t width = picture->width;
    const int32_t height = picture->height;
    if (width <= 0 || height <= 0 ||
        static_cast<int64_t>(width) * height * 4 > std::numeric_limits<int32_t>::max()) {
        return QV_ERROR(kKindInvalid);
    }
    // The record promises rows of exactly width x 4 bytes, so a target made
    // with padded rows is made again.
    AVFrame *output = media->output_picture.get();
    if (output == nullptr || !HasSize(output, width, height) || output->format != AV_PIX_FMT_BGRA ||
        (output->data[0] != nullptr && output->linesize[0] != width * 4)) {
        media->output_picture.reset();
        media->output_picture = AllocateBgraPicture(width, height);
        if (!media->output_picture) {
            return QV_ERROR(kKindNoMemory);
        }
        output = media->output_picture.get();
    }
    SwsContext *scaler = CachedScaler(media, picture, AV_PIX_FMT_BGRA);
    if (scaler == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    sws_scale(scaler, picture->data, picture->linesize, 0, height, output->data, output->linesize);
    if (output->linesize[0] == 0) {
        return 0;
    }
    PictureRecord record;
    record.width = width;
    record.height = height;
    record.angle = PendingAngle(media);
    record.hflip = media->hflip.load();
    record.vflip = media->vflip.load();
    record.pitch = width * 4;
    record.format = kFrameModeBgra;
    record.data = output->data[0];
    record.size = width * height * 4;
    record.pts = HostTimeOfClock(media, media->stream->video_clock.load());
    CallFrameCallback(media, record);
    return 0;
}

ErrorCode ConvertPictureYuv(MediaCtx *media, AVFrame *picture) {
    if (media == nullptr || picture == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    const int32_t width = picture->width;
    const int32_t height = picture->height;
    const PackedYuvLayout layout = PackedYuvLayoutOf(width, height);
    if (layout.size == 0) {
        return QV_ERROR(kKindInvalid);
    }

    // A planar 4:2:0 picture is packed as it is (the scaler would only copy
    // it); any other format is converted first.
    const bool planar = picture->format == AV_PIX_FMT_YUV420P;
    const AVFrame *converted = picture;
    if (!planar) {
        AVFrame *target = EnsureYuvPicture(media->conversion_picture, width, height);
        if (target == nullptr) {
            return QV_ERROR(kKindInvalid);
        }
        SwsContext *scaler = CachedScaler(media, picture, AV_PIX_FMT_YUV420P);
        if (scaler == nullptr) {
            return QV_ERROR(kKindInvalid);
        }
        sws_scale(scaler, picture->data, picture->linesize, 0, height, target->data, target->linesize);
        converted = target;
    }

    // The kept picture is taken before packing and adjustment, so a paused
    // re-show applies the adjustment in force at that moment. A planar
    // picture is kept by reference (its buffers are not written again);
    // re-showing the kept picture itself needs nothing.
    if (picture != media->kept_picture.get()) {
        if (planar) {
            if (!media->kept_picture) {
                media->kept_picture.reset(av_frame_alloc());
                if (!media->kept_picture) {
                    return QV_ERROR(kKindNoMemory);
                }
            }
            av_frame_unref(media->kept_picture.get());
            if (av_frame_ref(media->kept_picture.get(), picture) < 0) {
                return QV_ERROR(kKindNoMemory);
            }
        } else {
            // A kept reference to another picture's buffers is never written.
            if (media->kept_picture && av_frame_is_writable(media->kept_picture.get()) == 0) {
                media->kept_picture.reset();
            }
            AVFrame *kept = EnsureYuvPicture(media->kept_picture, width, height);
            if (kept == nullptr) {
                return QV_ERROR(kKindInvalid);
            }
            if (av_frame_copy(kept, converted) < 0) {
                return QV_ERROR(kKindInvalid);
            }
        }
    }

    if (!media->picture_buffer) {
        return QV_ERROR(kKindInvalid);
    }
    // A picture larger than the buffer made at open (the resolution grew, or
    // the odd-size chroma needs the extra row and column) gets a new buffer.
    if (layout.size > media->picture_buffer_size) {
        auto *grown = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(layout.size) + 1));
        if (grown == nullptr) {
            return QV_ERROR(kKindNoMemory);
        }
        media->picture_buffer.reset(grown);
        media->picture_buffer_size = layout.size;
    }
    // The adjustment is applied while packing: the same bytes as packing
    // first and adjusting the packed picture afterwards, in one pass.
    const int32_t brightness = media->brightness.load();
    const int32_t contrast = media->contrast.load();
    const int32_t saturation = media->saturation.load();
    const bool adjust = brightness != 0 || contrast != 0 || saturation != 0;
    BcsTables tables;
    if (adjust) {
        BuildBcsTables(brightness, contrast, saturation, tables);
    }
    uint8_t *packed = media->picture_buffer.get();
    PackPlane(packed, converted->data[0], converted->linesize[0], width, height,
              adjust ? tables.luma : nullptr);
    PackPlane(packed + layout.u_offset, converted->data[1], converted->linesize[1],
              layout.chroma_width, layout.chroma_height, adjust ? tables.chroma : nullptr);
    PackPlane(packed + layout.v_offset, converted->data[2], converted->linesize[2],
              layout.chroma_width, layout.chroma_height, adjust ? tables.chroma : nullptr);

    PictureRecord record;
    record.width = width;
    record.height = height;
    if (media->orientation_in_graph.load() == 0) {
        record.angle = PendingAngle(media);
        record.hflip = media->hflip.load();
        record.vflip = media->vflip.load();
    }
    record.pitch = width;
    record.format = kFrameModeYuv;
    record.data = packed;
    record.size = layout.size;
    record.pts = 0;
    CallFrameCallback(media, record);
    return 0;
}

ErrorCode ConvertPictureForMode(MediaCtx *media, AVFrame *picture) {
    if (media == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    ErrorCode converted = QV_ERROR(kKindInvalid);
    switch (media->frame_mode.load()) {
    case kFrameModeYuv:
        converted = ConvertPictureYuv(media, picture);
        break;
    case kFrameModeBgra:
        converted = ConvertPictureBgra(media, picture);
        break;
    default:
        break;
    }
    if (converted == 0 && picture != nullptr) {
        media->shown_picture_stamp = picture->best_effort_timestamp;
    }
    return converted;
}

void BuildContrastTable(int32_t contrast, uint8_t table[256]) {
    const float factor = static_cast<float>(100 - contrast) / 100.0f;
    for (int32_t i = 0; i < 256; ++i) {
        float value = static_cast<float>(i - 128) * factor;
        value = value + 128.0f;
        value = value + 0.5f;
        const float truncated = std::trunc(value);
        table[i] = static_cast<uint8_t>(std::clamp(truncated, 0.0f, 255.0f));
    }
}

void BuildSaturationTable(int32_t saturation, uint8_t table[256]) {
    for (int32_t i = 0; i < 256; ++i) {
        const int64_t product = (static_cast<int64_t>(saturation) + 100) * (i - 128);
        float value = static_cast<float>(product) / 100.0f;
        value = value + 128.5f;
        const float truncated = std::trunc(value);
        table[i] = static_cast<uint8_t>(std::clamp(truncated, 0.0f, 255.0f));
    }
}

uint8_t BrightenLuma(int32_t luma, int32_t brightness) {
    // 64-bit products so that any setting is defined; within -510..510 the
    // results are those of the 32-bit formula.
    double value = luma;
    if (brightness > 0) {
        value = std::trunc(luma + static_cast<double>(static_cast<int64_t>(brightness) * luma) / 510.0);
    } else if (brightness < 0) {
        value = std::trunc(luma - static_cast<double>(-static_cast<int64_t>(brightness) * luma) / 510.0);
    }
    return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
}

void AdjustPictureBcs(uint8_t *y, uint8_t *u, uint8_t *v, int32_t width, int32_t height,
                      int32_t brightness, int32_t contrast, int32_t saturation) {
    const PackedYuvLayout layout = PackedYuvLayoutOf(width, height);
    if (y == nullptr || u == nullptr || v == nullptr || layout.size == 0) {
        return;
    }
    BcsTables tables;
    BuildBcsTables(brightness, contrast, saturation, tables);
    const size_t luma_bytes = static_cast<size_t>(layout.u_offset);
    const size_t chroma_bytes = static_cast<size_t>(layout.chroma_width) * layout.chroma_height;
    MapBytes(y, y, luma_bytes, tables.luma);
    MapBytes(u, u, chroma_bytes, tables.chroma);
    MapBytes(v, v, chroma_bytes, tables.chroma);
}

FrameHolder AllocateBgraPicture(int width, int height) {
    FrameHolder picture(av_frame_alloc());
    if (!picture) {
        return nullptr;
    }
    picture->format = AV_PIX_FMT_BGRA;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture.get(), 1) < 0) {
        return nullptr;
    }
    return picture;
}
