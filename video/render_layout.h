// The window side of drawing: where a picture goes in a window, how it is
// turned and mirrored, and the making of the window's renderer.
#pragma once

#include <SDL.h>

#include <cstdint>

// Where a picture goes in a window: the viewport (x, y, w, h) in window pixels.
struct RenderLayout {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
};

// Fits a picture of the display aspect (width / height, > 0) into a window of
// windowWidth x windowHeight: full height first, else full width, each side a
// multiple of 4, centred. For angles 90 and 270 the aspect is inverted.
RenderLayout ComputeRenderLayout(double aspect, int32_t angle, int32_t windowWidth, int32_t windowHeight);

// True when the layout is applied as the renderer's logical size (angle 0),
// false when it is applied as the viewport.
bool LayoutUsesLogicalSize(int32_t angle);

// Destination of the turned copy inside the viewport: for 90 and 270 the
// rectangle that, turned about its centre, fills the viewport; false when the
// copy goes to the whole target.
bool RotatedCopyDestination(int32_t angle, const RenderLayout &viewport, SDL_Rect *destination);

// SDL flip mode of the picture's mirrors: 1 horizontal, 2 vertical, 3 both.
SDL_RendererFlip RenderFlipMode(int32_t hflip, int32_t vflip);

// Makes the window's renderer (accelerated); when the machine has none, tries
// once more with the software renderer. Null when neither can be made.
SDL_Renderer *CreateWindowRenderer(SDL_Window *window, int32_t index);

// Makes SDL's software renderer for the window, drawing into the window's
// own shared-memory image rather than through a GL texture. Null on failure.
SDL_Renderer *CreateWindowSoftwareRenderer(SDL_Window *window);

