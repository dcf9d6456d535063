// cbVideoData: the frame callback a player installs in its engine. It passes
// each converted picture to the host's data callback (when one is registered)
// and keeps a private copy as the pending picture of the PlayerCtx for the
// render thread and the snapshot.
#pragma once

#include <cstdint>

#include "core/player_ctx.h"

// user is the PlayerCtx. Always returns 0; a null record does nothing. Runs on
// the converting thread; the host callback is called without the picture
// lock, the pending picture is replaced under it.
int32_t cbVideoData(const PictureRecord *picture, void *user);
