// What the window shows for a source without video: its cover picture, or
// spectrum bars of the sound being heard. The cover is decoded once at the
// open; the bars are drawn by the render thread at the display's rate.
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>

#include "core/player_ctx.h"
#include "core/spectrum_history.h"

struct AVFormatContext;

enum class AudioVisual { kNone, kCover, kSpectrum };

// The visual for the player's mode and source: none for a source with video,
// for a host that takes the pictures itself, or for mode 0.
AudioVisual AudioVisualOf(const PlayerCtx *player);

// The first attached picture of the source's streams, decoded and converted
// to a packed 4:2:0 picture of even size (at most 2048 on its longer side),
// upright; null when it has none or it cannot be decoded.
PendingPicture *DecodeCoverPicture(const AVFormatContext *format);

// Bar levels that rise at once and fall smoothly, with peak marks that hold
// a moment and then fall.
class SpectrumBars {
public:
    void Reset();
    // Moves the bars towards the levels over seconds of wall time.
    void Update(const float levels[kSpectrumBands], double seconds);
    // Lets the bars fall with nothing heard.
    void Fall(double seconds);
    // True when any bar or mark is above the floor.
    bool Lit() const;
    // Clears the renderer's whole output to black and draws the bars over it.
    void Draw(SDL_Renderer *renderer) const;

private:
    std::array<float, kSpectrumBands> bars_{};
    std::array<float, kSpectrumBands> peaks_{};
    std::array<float, kSpectrumBands> peak_hold_{};
};
