// The blend of the subtitle into pictures: the BGRA pictures handed over and
// the planar 4:2:0 picture of a snapshot.
#include "subtitle/picture_blend.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "subtitle/overlay_drawing.h"
#include "subtitle/overlay_image.h"
#include "subtitle/renderer_state.h"
#include "subtitle/subtitle_renderer.h"

void SubtitleOnPicture(MediaCtx *media, const PictureRecord &picture) {
    if (media == nullptr || media->subtitle_render.load() == 0 || !media->subtitle_renderer) {
        return;
    }
    SubtitleRenderer *r = media->subtitle_renderer.get();
    std::lock_guard<std::mutex> lock(r->mutex);
    TakeUpChanges(r, media);
    TakeQueuedPackets(r, media);
    r->picture_time = r->preview ? r->preview_time : PictureMediaTime(media);
    r->have_picture_time = true;
    if (picture.format != kFrameModeBgra || picture.data == nullptr || picture.width <= 0 || picture.height <= 0 ||
        picture.pitch < picture.width * 4 ||
        static_cast<int64_t>(picture.pitch) * picture.height > picture.size) {
        return;
    }
    // A turn done in the filter graph is in the bytes already.
    int32_t angle = 0;
    int32_t hflip = 0;
    int32_t vflip = 0;
    if (media->orientation_in_graph.load() == 0) {
        angle = ((picture.angle % 360) + 360) % 360;
        hflip = picture.hflip;
        vflip = picture.vflip;
    }
    const bool turned = angle == 90 || angle == 270;
    const int32_t shownWidth = turned ? picture.height : picture.width;
    const int32_t shownHeight = turned ? picture.width : picture.height;
    bool changed = false;
    const SubtitleOverlay &overlay = RenderTarget(r, SubtitleTarget::kPicture, shownWidth, shownHeight, shownWidth,
                                                  shownHeight, SubtitleDrawable(media), &changed);
    BlendOverlayIntoBgra(overlay, picture.data, picture.width, picture.height, picture.pitch, angle, hflip, vflip);
}

void SubtitleDrawOnYuvFrame(MediaCtx *media, AVFrame *frame) {
    if (media == nullptr || frame == nullptr || frame->format != AV_PIX_FMT_YUV420P || !SubtitleDrawable(media) ||
        !media->subtitle_renderer) {
        return;
    }
    SubtitleRenderer *r = media->subtitle_renderer.get();
    std::lock_guard<std::mutex> lock(r->mutex);
    TakeUpChanges(r, media);
    bool changed = false;
    const SubtitleOverlay &overlay = RenderTarget(r, SubtitleTarget::kPicture, frame->width, frame->height,
                                                  frame->width, frame->height, true, &changed);
    BlendOverlayIntoYuv(overlay, frame);
}

void BlendOverlayIntoBgra(const SubtitleOverlay &overlay, uint8_t *bgra, int32_t width, int32_t height,
                          int32_t pitch, int32_t angle, int32_t hflip, int32_t vflip) {
    if (overlay.w <= 0 || overlay.h <= 0 || bgra == nullptr || width <= 0 || height <= 0) {
        return;
    }
    const bool turned = angle == 90 || angle == 270;
    const int32_t shownWidth = turned ? height : width;
    const int32_t shownHeight = turned ? width : height;
    if (overlay.x < 0 || overlay.y < 0 || overlay.x + overlay.w > shownWidth || overlay.y + overlay.h > shownHeight ||
        overlay.pixels.size() < static_cast<size_t>(overlay.w) * overlay.h * 4) {
        return;
    }
    for (int32_t oy = 0; oy < overlay.h; ++oy) {
        const uint8_t *src = &overlay.pixels[static_cast<size_t>(oy) * overlay.w * 4];
        for (int32_t ox = 0; ox < overlay.w; ++ox, src += 4) {
            const uint32_t a = src[3];
            if (a == 0) {
                continue;
            }
            // From where the pixel is shown back to where it lies in the
            // picture: the mirrors first, then the turn.
            int32_t xs = overlay.x + ox;
            int32_t ys = overlay.y + oy;
            if (vflip != 0) {
                ys = shownHeight - 1 - ys;
            }
            if (hflip != 0) {
                xs = shownWidth - 1 - xs;
            }
            int32_t x = xs;
            int32_t y = ys;
            if (angle == 90) {
                x = ys;
                y = height - 1 - xs;
            } else if (angle == 180) {
                x = width - 1 - xs;
                y = height - 1 - ys;
            } else if (angle == 270) {
                x = width - 1 - ys;
                y = xs;
            }
            uint8_t *dst = bgra + static_cast<ptrdiff_t>(y) * pitch + static_cast<ptrdiff_t>(x) * 4;
            const uint32_t keep = 255 - a;
            dst[0] = static_cast<uint8_t>(src[0] + (dst[0] * keep + 127) / 255);
            dst[1] = static_cast<uint8_t>(src[1] + (dst[1] * keep + 127) / 255);
            dst[2] = static_cast<uint8_t>(src[2] + (dst[2] * keep + 127) / 255);
        }
    }
}

void BlendOverlayIntoYuv(const SubtitleOverlay &overlay, AVFrame *frame) {
    if (overlay.w <= 0 || overlay.h <= 0 || frame == nullptr || frame->format != AV_PIX_FMT_YUV420P ||
        overlay.x < 0 || overlay.y < 0 || overlay.x + overlay.w > frame->width ||
        overlay.y + overlay.h > frame->height ||
        overlay.pixels.size() < static_cast<size_t>(overlay.w) * overlay.h * 4) {
        return;
    }
    if (av_frame_make_writable(frame) < 0) {
        return;
    }
    // Premultiplied colour to premultiplied luma and chroma (BT.601, limited range).
    auto luma = [](const uint8_t *p) {
        return ((66 * p[2] + 129 * p[1] + 25 * p[0]) >> 8) + (16 * p[3] + 127) / 255;
    };
    for (int32_t oy = 0; oy < overlay.h; ++oy) {
        const uint8_t *src = &overlay.pixels[static_cast<size_t>(oy) * overlay.w * 4];
        uint8_t *dst = frame->data[0] + static_cast<ptrdiff_t>(overlay.y + oy) * frame->linesize[0] + overlay.x;
        for (int32_t ox = 0; ox < overlay.w; ++ox, src += 4) {
            const int a = src[3];
            if (a != 0) {
                dst[ox] = static_cast<uint8_t>(std::clamp(luma(src) + (dst[ox] * (255 - a) + 127) / 255, 0, 255));
            }
        }
    }
    // Chroma: each sample covers 2 x 2 pixels; their average is blended.
    const int32_t cx0 = overlay.x / 2;
    const int32_t cy0 = overlay.y / 2;
    const int32_t cx1 = (overlay.x + overlay.w + 1) / 2;
    const int32_t cy1 = (overlay.y + overlay.h + 1) / 2;
    for (int32_t cy = cy0; cy < cy1; ++cy) {
        for (int32_t cx = cx0; cx < cx1; ++cx) {
            int sum[4] = {0, 0, 0, 0};
            for (int32_t dy = 0; dy < 2; ++dy) {
                for (int32_t dx = 0; dx < 2; ++dx) {
                    const int32_t px = cx * 2 + dx - overlay.x;
                    const int32_t py = cy * 2 + dy - overlay.y;
                    if (px < 0 || py < 0 || px >= overlay.w || py >= overlay.h) {
                        continue;
                    }
                    const uint8_t *p = &overlay.pixels[(static_cast<size_t>(py) * overlay.w + px) * 4];
                    for (int k = 0; k < 4; ++k) {
                        sum[k] += p[k];
                    }
                }
            }
            const int a = sum[3] / 4;
            if (a == 0) {
                continue;
            }
            const int b = sum[0] / 4;
            const int g = sum[1] / 4;
            const int r = sum[2] / 4;
            const int u = ((-38 * r - 74 * g + 112 * b) >> 8) + (128 * a + 127) / 255;
            const int v = ((112 * r - 94 * g - 18 * b) >> 8) + (128 * a + 127) / 255;
            uint8_t *pu = frame->data[1] + static_cast<ptrdiff_t>(cy) * frame->linesize[1] + cx;
            uint8_t *pv = frame->data[2] + static_cast<ptrdiff_t>(cy) * frame->linesize[2] + cx;
            *pu = static_cast<uint8_t>(std::clamp(u + (*pu * (255 - a) + 127) / 255, 0, 255));
            *pv = static_cast<uint8_t>(std::clamp(v + (*pv * (255 - a) + 127) / 255, 0, 255));
        }
    }
}
