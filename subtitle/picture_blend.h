// The blend of the subtitle into pictures: each picture handed over, and the
// snapshot's picture.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

#include "core/media_ctx.h"
#include "subtitle/overlay_image.h"

// On the converting thread, for every picture handed over: takes up changes
// of the subtitle state, decodes the packets the chosen subtitle stream
// queued, notes the picture's time on the media's scale and, for a BGRA
// picture, draws the subtitle into its bytes upright as the picture will be
// shown. Does nothing while drawing is off.
void SubtitleOnPicture(MediaCtx *media, const PictureRecord &picture);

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
