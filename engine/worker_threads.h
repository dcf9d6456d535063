// The engine's worker threads as its stop sees them: the join of a worker
// after its ended flag, and which thread is the demux thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// Joins a worker once it has set its ended flag: polls every 5 ms, then joins
// and leaves the handle empty. Nothing for an empty handle or for a call from
// the worker itself.
void JoinWhenEnded(std::thread &worker, const std::atomic<int32_t> &ended);

// Marks the calling thread as the demux thread (its first act).
void MarkDemuxThread();

// True on the demux thread itself.
bool OnDemuxThread();
