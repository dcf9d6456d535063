// The drawing of a target's overlay, shared by the outputs: the window
// overlay and the blend into pictures.
#pragma once

#include <cstdint>

#include "subtitle/overlay_image.h"
#include "subtitle/renderer_state.h"

// For tests: a function every libass renderer's font set-up calls, with the
// engine's renderer, before it scans the fonts, to make the set-up as slow as
// a test needs; null for none.
using SubtitleFontSetupHook = void (*)(const SubtitleRenderer *renderer);
void SetSubtitleFontSetupHook(SubtitleFontSetupHook hook);

// The overlay of a target at the latest picture's time; the target keeps it
// until its next call. changed tells whether it differs from the last one.
const SubtitleOverlay &RenderTarget(SubtitleRenderer *r, SubtitleTarget which, int32_t width, int32_t height,
                                    int32_t storageWidth, int32_t storageHeight, bool drawable, bool *changed);
