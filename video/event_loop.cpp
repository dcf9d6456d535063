#include "video/event_loop.h"

#include <SDL.h>

#include <cstring>
#include <memory>

#include "api/player_ctx.h"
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

void event_loop(PlayerCtx *player) {
    TraceFormat("event_loop in pPlayerCtx:%d \n", PointerTraceValue(player));
    if (player->quit.load() != 0) {
        return;
    }
    const int32_t tid = DisplayThreadTraceId();
    // The batch is large (100 slots of 1024 bytes): kept off the thread's stack.
    auto batch = std::make_unique<DropBatch>();
    for (;;) {
        SDL_Event event;
        if (SDL_PollEvent(&event) == 0) {
            // The queue is drained: everything of one drop has arrived.
            if (batch->count() > 0) {
                batch->Deliver(player->drop_file_callback.load(), player->drop_file_user.load());
            }
            PlatformSleepMs(10);
        } else {
            TraceFormat("event_loop type:%d main_tid:%d pPlayerCtx:%d\n", static_cast<int>(event.type), tid,
                        PointerTraceValue(player));
            if (event.type == SDL_QUIT) {
                TraceFormat("event_loop out SDL_QUIT main_tid:%d pPlayerCtx:%d\n", tid, PointerTraceValue(player));
                return;
            }
            if (event.type == SDL_DROPFILE) {
                batch->Add(event.drop.file);
                SDL_free(event.drop.file);
            } else if (event.type == SDL_DROPTEXT) {
                SDL_free(event.drop.file);  // owned by the receiver; not a file
            }
        }
        if (player->quit.load() != 0) {
            return;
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
