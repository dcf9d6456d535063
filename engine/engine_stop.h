// EngineStop: the end of a run. Marks the engine stopped, wakes and joins the
// worker threads, empties the queues and decoders, rewinds or closes the
// source and reports status code 6 with the last error.
#pragma once

#include "core/media_ctx.h"

// Safe from the host's thread and from the demux thread (which is not joined
// by its own stop; the next start joins it). Does nothing unless the engine
// is playing or paused. Kind 2 for a null engine, else 0.
ErrorCode EngineStop(MediaCtx *media);
