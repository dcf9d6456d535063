#include "video/render_layout.h"

#include <cmath>
#include <cstring>

#include "platform/window.h"

RenderLayout ComputeRenderLayout(double aspect, int32_t angle, int32_t windowWidth, int32_t windowHeight) {
    double a = aspect;
    if (angle == 90 || angle == 270) {
        a = 1.0 / aspect;
    }
    // Full height first; when that is too wide, full width. Both sides are
    // kept to multiples of 4.
    int32_t w = static_cast<int32_t>(std::trunc(windowHeight * a)) & ~3;
    int32_t h = windowHeight;
    if (w > windowWidth) {
        w = windowWidth;
        h = static_cast<int32_t>(std::trunc(windowWidth / a)) & ~3;
    }
    RenderLayout layout;
    layout.x = (windowWidth - w) / 2;
    layout.y = (windowHeight - h) / 2;
    layout.w = w;
    layout.h = h;
    return layout;
}

bool LayoutUsesLogicalSize(int32_t angle) { return angle == 0; }

bool RotatedCopyDestination(int32_t angle, const RenderLayout &viewport, SDL_Rect *destination) {
    if (angle != 90 && angle != 270) {
        return false;
    }
    destination->x = (viewport.w - viewport.h) / 2;
    destination->y = (viewport.h - viewport.w) / 2;
    destination->w = viewport.h;
    destination->h = viewport.w;
    return true;
}

SDL_RendererFlip RenderFlipMode(int32_t hflip, int32_t vflip) {
    int mode = 0;
    if (hflip != 0) {
        mode |= SDL_FLIP_HORIZONTAL;
    }
    if (vflip != 0) {
        mode |= SDL_FLIP_VERTICAL;
    }
    return static_cast<SDL_RendererFlip>(mode);
}

SDL_Renderer *CreateWindowRenderer(SDL_Window *window, int32_t index) {
    SDL_Renderer *renderer = SDL_CreateRenderer(window, index, SDL_RENDERER_ACCELERATED);
    if (renderer != nullptr) {
        // SDL unloads the GL driver with the last window of a player and
        // loads it again for the next one; the driver keeps state for the
        // life of the process, so it stays loaded once it has been used.
        SDL_RendererInfo info;
        if (SDL_GetRendererInfo(renderer, &info) == 0 && info.name != nullptr &&
            std::strncmp(info.name, "opengl", 6) == 0) {
            PlatformKeepGlDriversLoaded();
        }
    }
    if (renderer == nullptr) {
        // No accelerated renderer on this machine (a virtual X server, a
        // remote desktop): draw in software rather than leave the window black.
        renderer = SDL_CreateRenderer(window, index, SDL_RENDERER_SOFTWARE);
    }
    return renderer;
}

SDL_Renderer *CreateWindowSoftwareRenderer(SDL_Window *window) {
    // SDL decides once per video subsystem, at the first window surface it
    // makes, whether window surfaces go through a GL texture; drawing in
    // software into a GL texture that is itself drawn in software would pay
    // twice. A setting of the host's own (the environment) is left alone.
    const char *name = SDL_HINT_FRAMEBUFFER_ACCELERATION;
    const char *before = SDL_GetHint(name);
    const bool own = before == nullptr;
    if (own) {
        SDL_SetHint(name, "0");
    }
    SDL_Renderer *renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    if (own) {
        SDL_ResetHint(name);
    }
    return renderer;
}
