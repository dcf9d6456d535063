// Drawing of the active subtitle, when the host switched drawing on: text
// subtitles (a file, in-memory text or a text stream of the source) are
// turned into ASS events by FFmpeg's demuxers and decoders and laid out by
// libass; bitmap streams are decoded by their FFmpeg decoder. One renderer
// per engine; every entry point may run on any thread (one lock inside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/media_ctx.h"

extern "C" {
#include <libavutil/frame.h>
}

SubtitleRenderer *CreateSubtitleRenderer();

// The subtitle at one target size: premultiplied B, G, R, A bytes of the
// rectangle (x, y, w, h) of the target that holds everything drawn; w or h 0
// when nothing is drawn.
struct SubtitleOverlay {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    std::vector<uint8_t> pixels;
};

// The two targets drawn at: the pictures (handed over, snapshot) and the
// window's picture rectangle. Each keeps its own layout between calls.
enum class SubtitleTarget { kPicture = 0, kWindow = 1 };

// For tests: a function every libass renderer's font set-up calls, with the
// engine's renderer, before it scans the fonts, to make the set-up as slow as
// a test needs; null for none.
using SubtitleFontSetupHook = void (*)(const SubtitleRenderer *renderer);
void SetSubtitleFontSetupHook(SubtitleFontSetupHook hook);

// On the converting thread, for every picture handed over: takes up changes
// of the subtitle state, decodes the packets the chosen subtitle stream
// queued, notes the picture's time on the media's scale and, for a BGRA
// picture, draws the subtitle into its bytes upright as the picture will be
// shown. Does nothing while drawing is off.
void SubtitleOnPicture(MediaCtx *media, const PictureRecord &picture);

// The subtitle of the latest picture for a target of width x height pixels
// showing a picture of pictureWidth x pictureHeight (as shown, turned). True
// when the overlay differs from the one this target gave last time. Empty
// while drawing is off or the engine is stopped.
bool SubtitleRenderOverlay(MediaCtx *media, SubtitleTarget target, int32_t width, int32_t height,
                           int32_t pictureWidth, int32_t pictureHeight, SubtitleOverlay *overlay);

// Draws the subtitle of the latest picture into a planar 4:2:0 frame as it
// is shown (the snapshot's picture, already turned and mirrored).
void SubtitleDrawOnYuvFrame(MediaCtx *media, AVFrame *frame);

// Blends an overlay made at the size of the shown picture into a BGRA
// picture of width x height that the viewer still turns by angle (90, 180,
// 270 clockwise) and then mirrors: the text comes out upright once shown.
void BlendOverlayIntoBgra(const SubtitleOverlay &overlay, uint8_t *bgra, int32_t width, int32_t height,
                          int32_t pitch, int32_t angle, int32_t hflip, int32_t vflip);

// Blends an overlay into a planar 4:2:0 frame of its size (BT.601 limited).
void BlendOverlayIntoYuv(const SubtitleOverlay &overlay, AVFrame *frame);

// The text events the renderer keeps for the current subtitle.
size_t SubtitleKeptEvents(MediaCtx *media);

// While it lives, pictures handed over are taken to be at the frame's own
// time: a seek's preview picture is shown before the clocks move.
class SubtitlePictureTimeScope {
public:
    SubtitlePictureTimeScope(MediaCtx *media, const AVFrame *frame);
    ~SubtitlePictureTimeScope();
    SubtitlePictureTimeScope(const SubtitlePictureTimeScope &) = delete;
    SubtitlePictureTimeScope &operator=(const SubtitlePictureTimeScope &) = delete;

private:
    MediaCtx *media_;
};
