#include "subtitle/subtitle_overlay.h"

#include <algorithm>

void SubtitleWindowLayer::Forget() {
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

void SubtitleWindowLayer::Draw(SDL_Renderer *renderer, MediaCtx *media, int32_t width, int32_t height,
                               int32_t pictureWidth, int32_t pictureHeight) {
    if (renderer == nullptr || media == nullptr) {
        return;
    }
    // Off and nothing shown: nothing to do.
    if (media->subtitle_render.load() == 0 && overlay_.w == 0) {
        return;
    }
    if (SubtitleRenderOverlay(media, SubtitleTarget::kWindow, width, height, pictureWidth, pictureHeight,
                              &overlay_) &&
        overlay_.w > 0 && overlay_.h > 0) {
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
