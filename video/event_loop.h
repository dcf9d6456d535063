// The player's window event loop: the "main_thread" SDL thread that pumps the
// SDL event queue while the player has a video window, takes out of SDL's one
// queue of the process the events of its own window, hands dropped file
// names to the host in batches and ends on the player's quit request.
#pragma once

#include <SDL.h>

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

// Pumps the SDL events and handles the player's own until its quit flag.
// Events of a window no live player owns, and events of no window, are
// dropped by whichever loop meets them first.
void event_loop(PlayerCtx *player);

// The SDL window ids whose events belong to a player. Registered once the
// window exists and before the event pump can see it, removed before the
// window goes; each id by the player that owns it.
void RegisterEventWindow(uint32_t window_id);
void UnregisterEventWindow(uint32_t window_id);

// The window id an event is addressed to; 0 for events of no window.
uint32_t EventWindowId(const SDL_Event &event);

// Identifier of the calling thread as the display threads print it.
int32_t DisplayThreadTraceId();
