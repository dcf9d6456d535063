#include "subtitle/subtitle_overlay.h"

#include "subtitle/overlay_drawing.h"
#include "subtitle/overlay_image.h"
#include "subtitle/picture_blend.h"
#include "subtitle/renderer_state.h"
#include "subtitle/subtitle_renderer.h"

#include <algorithm>

void SubtitleWindowLayer::Forget() {
    drawn_into_picture_ = false;
    texture_ = nullptr;
    texture_width_ = 0;
    texture_height_ = 0;
    overlay_ = SubtitleOverlay();
}

bool SubtitleWindowLayer::RedrawDue(const MediaCtx *media) {
    if (media == nullptr) {
        return false;
    }
    const int32_t status = media->status.load();
    const bool running = status == kStatusPlaying || status == kStatusPaused;
    const uint64_t on = media->subtitle_render.load() != 0 && running ? 1 : 0;
    const uint64_t state = on | (static_cast<uint64_t>(media->subtitle_revision.load()) << 1);
    // Nothing is due while drawing stays off.
    const bool due = state != seen_state_ && (on != 0 || (seen_state_ & 1) != 0);
    seen_state_ = state;
    return due;
}

void SubtitleWindowLayer::DrawInto(MediaCtx *media, uint8_t *bgra, int32_t pitch, int32_t width, int32_t height,
                                   int32_t pictureWidth, int32_t pictureHeight) {
    if (media == nullptr || bgra == nullptr || (media->subtitle_render.load() == 0 && overlay_.w == 0)) {
        return;
    }
    SubtitleRenderOverlay(media, SubtitleTarget::kWindow, width, height, pictureWidth, pictureHeight, &overlay_);
    BlendOverlayIntoBgra(overlay_, bgra, width, height, pitch, 0, 0, 0);
    drawn_into_picture_ = true;
    // The texture no longer holds what overlay_ holds.
    texture_stale_ = true;
}

void SubtitleWindowLayer::Draw(SDL_Renderer *renderer, MediaCtx *media, int32_t width, int32_t height,
                               int32_t pictureWidth, int32_t pictureHeight) {
    if (renderer == nullptr || media == nullptr) {
        return;
    }
    if (drawn_into_picture_) {
        drawn_into_picture_ = false;
        return;
    }
    // Off and nothing shown: nothing to do.
    if (media->subtitle_render.load() == 0 && overlay_.w == 0) {
        return;
    }
    const bool changed =
        SubtitleRenderOverlay(media, SubtitleTarget::kWindow, width, height, pictureWidth, pictureHeight, &overlay_);
    const bool upload = (changed || texture_stale_) && overlay_.w > 0 && overlay_.h > 0;
    texture_stale_ = false;
    if (upload) {
        if (texture_ == nullptr || texture_width_ != overlay_.w || texture_height_ != overlay_.h) {
            if (texture_ != nullptr) {
                SDL_DestroyTexture(texture_);
            }
            texture_ = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                         overlay_.w, overlay_.h);
            texture_width_ = texture_ != nullptr ? overlay_.w : 0;
            texture_height_ = texture_ != nullptr ? overlay_.h : 0;
            if (texture_ != nullptr) {
                SDL_SetTextureBlendMode(texture_, SDL_BLENDMODE_BLEND);
            }
        }
        if (texture_ != nullptr) {
            // SDL blends straight alpha: the premultiplied colours are divided out.
            straight_.resize(overlay_.pixels.size());
            for (size_t i = 0; i + 3 < overlay_.pixels.size(); i += 4) {
                const uint32_t a = overlay_.pixels[i + 3];
                for (int k = 0; k < 3; ++k) {
                    straight_[i + k] =
                        a == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>(255, (overlay_.pixels[i + k] * 255 + a / 2) / a));
                }
                straight_[i + 3] = static_cast<uint8_t>(a);
            }
            SDL_UpdateTexture(texture_, nullptr, straight_.data(), overlay_.w * 4);
        }
    }
    if (texture_ != nullptr && overlay_.w > 0 && overlay_.h > 0 && texture_width_ == overlay_.w &&
        texture_height_ == overlay_.h) {
        const SDL_Rect destination{overlay_.x, overlay_.y, overlay_.w, overlay_.h};
        SDL_RenderCopy(renderer, texture_, nullptr, &destination);
    }
}

bool SubtitleRenderOverlay(MediaCtx *media, SubtitleTarget target, int32_t width, int32_t height,
                           int32_t pictureWidth, int32_t pictureHeight, SubtitleOverlay *overlay) {
    if (media == nullptr || overlay == nullptr || !media->subtitle_renderer) {
        return false;
    }
    SubtitleRenderer *r = media->subtitle_renderer.get();
    std::lock_guard<std::mutex> lock(r->mutex);
    const bool drawable = SubtitleDrawable(media);
    if (drawable) {
        TakeUpChanges(r, media);
    }
    bool changed = false;
    const SubtitleOverlay &result =
        RenderTarget(r, target, width, height, pictureWidth, pictureHeight, drawable, &changed);
    if (changed) {
        *overlay = result;
    }
    return changed;
}
