#include "video/event_loop.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/player_ctx.h"
#include "platform/clock.h"
#include "platform/trace.h"

namespace {

int32_t PointerTraceValue(const void *pointer) {
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace

bool DropBatch::Add(const char *name) {
    if (name == nullptr || count_ >= kCapacity) {
        return false;
    }
    // A name that does not fit its slot whole is skipped: a cut name would
    // point the host at another file.
    const size_t length = strnlen(name, kSlotBytes);
    if (length >= kSlotBytes) {
        return false;
    }
    std::memcpy(names_[count_], name, length + 1);
    ++count_;
    return true;
}

void DropBatch::Deliver(QuorvelDropFileCallback callback, void *user) {
    if (callback != nullptr) {
        for (int i = 0; i < count_; ++i) {
            callback(names_[i], user, i == count_ - 1 ? 1 : 0);
        }
    }
    count_ = 0;
}

int32_t DisplayThreadTraceId() { return static_cast<int32_t>(SDL_ThreadID()); }

namespace {

// Never held while calling into SDL: the event filter below takes it under
// SDL's queue lock.
std::mutex g_windowsLock;
std::vector<uint32_t> g_windows;

bool IsRegisteredWindow(uint32_t window_id) {
    std::lock_guard<std::mutex> lock(g_windowsLock);
    return std::find(g_windows.begin(), g_windows.end(), window_id) != g_windows.end();
}

// Frees what an event owns when nobody receives it.
void DiscardEvent(const SDL_Event &event) {
    if (event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT) {
        SDL_free(event.drop.file);
    } else if (event.type == SDL_TEXTEDITING_EXT) {
        SDL_free(event.editExt.text);
    }
}

struct Taking {
    uint32_t window_id;
    std::vector<SDL_Event> *taken;
};

// SDL_FilterEvents filter: moves the player's events out of the queue,
// removes those nobody owns, keeps those of other players' windows.
int TakeOwnEvents(void *arg, SDL_Event *event) {
    const auto *taking = static_cast<const Taking *>(arg);
    const uint32_t window = EventWindowId(*event);
    if (window != 0 && window == taking->window_id) {
        taking->taken->push_back(*event);
        return 0;
    }
    if (window != 0 && IsRegisteredWindow(window)) {
        return 1;
    }
    DiscardEvent(*event);
    return 0;
}

}  // namespace

void RegisterEventWindow(uint32_t window_id) {
    if (window_id == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_windowsLock);
    g_windows.push_back(window_id);
}

void UnregisterEventWindow(uint32_t window_id) {
    std::lock_guard<std::mutex> lock(g_windowsLock);
    const auto found = std::find(g_windows.begin(), g_windows.end(), window_id);
    if (found != g_windows.end()) {
        g_windows.erase(found);
    }
}

uint32_t EventWindowId(const SDL_Event &event) {
    switch (event.type) {
    case SDL_WINDOWEVENT:
        return event.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        return event.key.windowID;
    case SDL_TEXTEDITING:
        return event.edit.windowID;
    case SDL_TEXTEDITING_EXT:
        return event.editExt.windowID;
    case SDL_TEXTINPUT:
        return event.text.windowID;
    case SDL_MOUSEMOTION:
        return event.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        return event.button.windowID;
    case SDL_MOUSEWHEEL:
        return event.wheel.windowID;
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION:
        return event.tfinger.windowID;
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE:
        return event.drop.windowID;
    default:
        return event.type >= SDL_USEREVENT && event.type < SDL_LASTEVENT ? event.user.windowID : 0;
    }
}

void event_loop(PlayerCtx *player) {
    TraceFormat("event_loop in pPlayerCtx:%d \n", PointerTraceValue(player));
    if (player->quit.load() != 0) {
        return;
    }
    const int32_t tid = DisplayThreadTraceId();
    // The batch is large (100 slots of 1024 bytes): kept off the thread's stack.
    auto batch = std::make_unique<DropBatch>();
    std::vector<SDL_Event> taken;
    taken.reserve(64);
    for (;;) {
        if (player->quit.load() != 0) {
            TraceFormat("event_loop out SDL_QUIT main_tid:%d pPlayerCtx:%d\n", tid, PointerTraceValue(player));
            return;
        }
        {
            // The pump walks SDL's window list and its X connection, which
            // other players change and pump too.
            std::lock_guard<std::mutex> shared(SharedSdlLock());
            SDL_PumpEvents();
        }
        taken.clear();
        Taking taking{player->sdl_window_id.load(), &taken};
        SDL_FilterEvents(&TakeOwnEvents, &taking);
        if (taken.empty()) {
            // The queue holds nothing more of this window: everything of one
            // drop has arrived.
            if (batch->count() > 0) {
                batch->Deliver(player->drop_file_callback.load(), player->drop_file_user.load());
            }
            PlatformSleepMs(10);
            continue;
        }
        for (const SDL_Event &event : taken) {
            TraceFormat("event_loop type:%d main_tid:%d pPlayerCtx:%d\n", static_cast<int>(event.type), tid,
                        PointerTraceValue(player));
            if (event.type == SDL_DROPFILE) {
                batch->Add(event.drop.file);
            }
            DiscardEvent(event);
        }
    }
}
int main_thread(void *arg) {
    auto *player = static_cast<PlayerCtx *>(arg);
    const int32_t tid = DisplayThreadTraceId();
    TraceFormat("main_thread in main_tid:%d pPlayerCtx:%d \n", tid, PointerTraceValue(player));
    event_loop(player);
    player->event_loop_ended.store(1, std::memory_order_release);
    TraceFormat("main_thread out main_tid:%d pPlayerCtx:%d\n", tid, PointerTraceValue(player));
    return 0;
}
