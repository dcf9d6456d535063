// The engine's open: the source (source/), then the decoders of its chosen
// video and audio streams (video/, audio/).
#pragma once

#include "core/media_ctx.h"

// Opens a new source on an idle or stopped engine: clears the last error and
// the abort request, releases and resets the previous source, then opens the
// path. Kind 2 while playing or paused, or for a null or empty path.
ErrorCode EngineOpen(const char *path, MediaCtx *media);

// Opens, probes and analyses the path (null: the stored path again), chooses
// the first audio and video streams, opens their decoders. Runs on the
// calling thread; status code 7 may be sent from inside.
ErrorCode OnOpenFile(MediaCtx *media, const char *path);
