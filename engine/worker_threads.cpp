// The join of a worker after its ended flag, and the demux thread's mark.
#include "engine/worker_threads.h"

#include "platform/clock.h"

namespace {

constexpr int kJoinPollMs = 5;

thread_local bool t_on_demux_thread = false;

}  // namespace

void JoinWhenEnded(std::thread &worker, const std::atomic<int32_t> &ended) {
    if (!worker.joinable() || worker.get_id() == std::this_thread::get_id()) {
        return;
    }
    while (ended.load(std::memory_order_acquire) == 0) {
        PlatformSleepMs(kJoinPollMs);
    }
    worker.join();
}

void MarkDemuxThread() { t_on_demux_thread = true; }

bool OnDemuxThread() { return t_on_demux_thread; }
