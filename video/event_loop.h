// The player's window event loop: the "main_thread" SDL thread that pumps the
// SDL event queue while the player has a video window, hands dropped file
// names to the host in batches and ends on a quit event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvel.h"

struct PlayerCtx;

// The names of one drop: at most kCapacity names of up to kSlotBytes bytes
// each (terminator included), in the order they arrived.
class DropBatch {
public:
    static constexpr int kCapacity = 100;
    static constexpr size_t kSlotBytes = 1024;

    // Adds a name; false (nothing kept) when the batch is full or the name
    // does not fit its slot whole.
    bool Add(const char *name);
    int count() const { return count_; }
    // Calls the callback once per name in order, the last call with 1, and
    // empties the batch. Without a callback the names are discarded.
    void Deliver(QuorvelDropFileCallback callback, void *user);

private:
    char names_[kCapacity][kSlotBytes] = {};
    int count_ = 0;
};

// Thread body of "main_thread"; the argument is the PlayerCtx. Returns 0.
int main_thread(void *player);

// Pumps the SDL events until a quit event or the player's quit flag.
void event_loop(PlayerCtx *player);

// Identifier of the calling thread as the display threads print it.
int32_t DisplayThreadTraceId();
