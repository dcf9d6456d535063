// Creation, reset, release and destruction of a media engine.
#pragma once

#include "core/media_ctx.h"

MediaCtx *EngineCreate();
ErrorCode EngineReset(MediaCtx *media);
ErrorCode EngineRelease(MediaCtx *media);
// Releases the source and forgets it (path, media kind, duration, network
// flag): the engine is as a new one, holding nothing of the earlier file.
ErrorCode EngineDiscardSource(MediaCtx *media);
ErrorCode EngineDestroy(MediaCtx *media);
