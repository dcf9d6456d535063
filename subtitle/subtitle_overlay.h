// The subtitle over the picture in the host window: a texture with alpha of
// the subtitle's rectangle, made by libass at the size of the window's
// picture rectangle, drawn after the picture on the render thread.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <vector>

#include "core/media_ctx.h"
#include "subtitle/overlay_image.h"

class SubtitleWindowLayer {
public:
    SubtitleWindowLayer() = default;
    ~SubtitleWindowLayer() = default;
    SubtitleWindowLayer(const SubtitleWindowLayer &) = delete;
    SubtitleWindowLayer &operator=(const SubtitleWindowLayer &) = delete;

    // Draws the subtitle into the renderer's current target, whose
    // coordinates are those of the picture rectangle of width x height
    // window pixels showing a picture of pictureWidth x pictureHeight as
    // shown. The texture is uploaded again only when the subtitle changed.
    void Draw(SDL_Renderer *renderer, MediaCtx *media, int32_t width, int32_t height, int32_t pictureWidth,
              int32_t pictureHeight);

    // Draws the subtitle into a BGRA picture that fills the picture
    // rectangle pixel for pixel (a renderer drawing on the processor is
    // handed the picture at the size it is shown): no texture of its own and
    // no blending by the renderer then. The next Draw draws nothing more.
    void DrawInto(MediaCtx *media, uint8_t *bgra, int32_t pitch, int32_t width, int32_t height,
                  int32_t pictureWidth, int32_t pictureHeight);

    // The renderer was destroyed, and its textures with it.
    void Forget();

    // True once after drawing was switched on or off, the subtitle state
    // changed or the run stopped or started: the window is due a redraw.
    bool RedrawDue(const MediaCtx *media);

private:
    SDL_Texture *texture_ = nullptr;
    int32_t texture_width_ = 0;
    int32_t texture_height_ = 0;
    SubtitleOverlay overlay_;
    std::vector<uint8_t> straight_;
    uint64_t seen_state_ = 0;
    bool drawn_into_picture_ = false;
    bool texture_stale_ = false;
};

// The subtitle of the latest picture for a target of width x height pixels
// showing a picture of pictureWidth x pictureHeight (as shown, turned). True
// when the overlay differs from the one this target gave last time. Empty
// while drawing is off or the engine is stopped.
bool SubtitleRenderOverlay(MediaCtx *media, SubtitleTarget target, int32_t width, int32_t height,
                           int32_t pictureWidth, int32_t pictureHeight, SubtitleOverlay *overlay);
