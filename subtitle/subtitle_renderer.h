// Drawing of the active subtitle, when the host switched drawing on: text
// subtitles (a file, in-memory text or a text stream of the source) are
// turned into ASS events by FFmpeg's demuxers and decoders and laid out by
// libass; bitmap streams are decoded by their FFmpeg decoder. One renderer
// per engine; every entry point may run on any thread (one lock inside).
//
// This file holds the renderer and its take-up of the subtitle state; its
// inputs are subtitle/text_input and subtitle/bitmap_input, the drawing of
// an overlay subtitle/overlay_drawing, and its outputs the window overlay
// (subtitle/subtitle_overlay) and the blend into pictures
// (subtitle/picture_blend).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/media_ctx.h"

extern "C" {
#include <libavutil/frame.h>
}

SubtitleRenderer *CreateSubtitleRenderer();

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

// For the outputs (subtitle/subtitle_overlay, subtitle/picture_blend), with
// the renderer's mutex held.

// Takes up a change of the recorded subtitle state: a new source is loaded
// (a file or in-memory text at once; a stream's packets as they come), a new
// style only restyles.
void TakeUpChanges(SubtitleRenderer *r, MediaCtx *media);

// On a thread for which the source stays open: opens the chosen stream's
// decoder when needed and decodes what the subtitle queue holds.
void TakeQueuedPackets(SubtitleRenderer *r, MediaCtx *media);

// True while drawing is on and the engine plays or is paused.
bool SubtitleDrawable(const MediaCtx *media);

// The latest picture's time in seconds on the media's scale.
double PictureMediaTime(const MediaCtx *media);
