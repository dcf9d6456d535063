// The window side of a player's output: wrapping the host window for SDL and
// starting the display threads that draw into it.
#pragma once

#include "core/player_ctx.h"

// Wraps the host window for SDL once (later calls keep the window made) and
// shows it; false when SDL could not wrap it.
bool AttachSdlWindow(PlayerCtx *player);

// Starts the render thread and the event-loop thread when they are missing;
// `named` gives them their names and traces.
void StartDisplayThreads(PlayerCtx *player, bool named);

// A source without video: takes its cover picture (replacing the previous
// source's), and wraps the window when the player shows a visual for it.
// Call with the call lock held, after a successful open.
void PrepareAudioVisual(PlayerCtx *player, MediaCtx *media);
