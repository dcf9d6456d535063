// EngineStop: the end of a run. Marks the engine stopped, wakes and joins the
// worker threads, empties the queues and decoders, rewinds or closes the
// source and reports status code 6 with the last error.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/media_ctx.h"

// Safe from the host's thread and from the demux thread (which is not joined
// by its own stop; the next start joins it). Does nothing unless the engine
// is playing or paused. Kind 2 for a null engine, else 0.
ErrorCode EngineStop(MediaCtx *media);

// Joins a worker once it has set its ended flag: polls every 5 ms, then joins
// and leaves the handle empty. Nothing for an empty handle or for a call from
// the worker itself.
void JoinWhenEnded(std::thread &worker, const std::atomic<int32_t> &ended);
