// Quorvel_Create and Quorvel_Close: the life of a player handle.
#include <SDL.h>

#include <cstring>
#include <new>

#include "core/error_code.h"
#include "core/player_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_stop.h"
#include "platform/clock.h"
#include "platform/trace.h"
#include "platform/window.h"
#include "video/event_loop.h"
#include "video/render_thread.h"

namespace {

// The SDL subsystems a player uses: audio, video and events.
constexpr Uint32 kPlayerSdlSubsystems = 0x4030;

// Releases what a closed handle still holds once its render thread has
// ended (its pictures, renderer, window and subsystem counts) and frees it.
void ReleaseClosedPlayer(PlayerCtx *player) {
    {
        std::lock_guard<std::mutex> pictureLock(player->picture_lock);
        FreePendingPictures(player->pending_pictures);
        player->pending_pictures = nullptr;
        FreePendingPictures(player->spare_picture);
        player->spare_picture = nullptr;
        FreePendingPictures(player->cover_picture);
        player->cover_picture = nullptr;
    }
    if (player->hMedia != nullptr) {
        EngineDestroy(player->hMedia);
        player->hMedia = nullptr;
    }
    delete[] player->audio_work_buffer;
    player->audio_work_buffer = nullptr;
    player->audio_work_capacity = 0;
    DestroyRenderObjects(player);
    {
        std::lock_guard<std::mutex> shared(SharedSdlLock());
        if (player->sdl_window != nullptr) {
            UnregisterEventWindow(player->sdl_window_id.load());
            player->sdl_window_id = 0;
            SDL_DestroyWindow(player->sdl_window);
            player->sdl_window = nullptr;
        }
        SDL_QuitSubSystem(kPlayerSdlSubsystems);
    }
    delete player;
}

}  // namespace

extern "C" QUORVEL_API PlayerCtx *Quorvel_Create(QuorvelWindow window) {
    if (g_nObjCount.load() > 0) {
        TraceText("Quorvel_Create OUT! More than one object!");
    }
    if (!PlatformIsWindow(window)) {
        return nullptr;
    }
    MediaCtx *media = EngineCreate();
    if (media == nullptr) {
        return nullptr;
    }
    auto *player = new (std::nothrow) PlayerCtx;
    if (player == nullptr) {
        EngineDestroy(media);
        return nullptr;
    }
    player->hMedia = media;
    player->host_window = window;
    player->renderer_index = -1;
    player->audio_channel = 0;
    {
        std::lock_guard<std::mutex> shared(SharedSdlLock());
        // SDL would take the host's SIGINT and SIGTERM and turn them into
        // quit events no one reads, so the host would no longer end on them.
        // A host that wants SDL's handlers sets the hint itself.
        if (SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS) == nullptr) {
            SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        }
        // Paired with SDL_QuitSubSystem of the same flags at close, so another
        // live handle keeps its subsystems.
        if (SDL_InitSubSystem(kPlayerSdlSubsystems) != 0) {
            delete player;
            EngineDestroy(media);
            return nullptr;
        }
        SDL_SetHint("SDL_RENDER_VSYNC", "1");
        SDL_SetHint("SDL_RENDER_SCALE_QUALITY", "best");
        SDL_EventState(SDL_MOUSEMOTION, SDL_IGNORE);
        SDL_EventState(SDL_MOUSEBUTTONDOWN, SDL_IGNORE);
        SDL_EventState(SDL_MOUSEBUTTONUP, SDL_IGNORE);
        SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
        SDL_EventState(SDL_USEREVENT, SDL_IGNORE);
        SDL_EventState(SDL_WINDOWEVENT, SDL_IGNORE);
        SDL_EventState(SDL_DROPFILE, SDL_ENABLE);

        TraceFormat("Quorvel_Create OUT g_nObjCount:%d pPlayerCtx:%p hMedia:%p\n", g_nObjCount.load(),
                    static_cast<void *>(player), static_cast<void *>(media));
        g_nObjCount.fetch_add(1);
    }
    return player;
}

extern "C" QUORVEL_API ErrorCode Quorvel_Close(PlayerCtx *player) {
    TraceFormat("Quorvel_Close IN pPlayerCtx:%d g_nObjCount:%d\n",
                static_cast<int32_t>(reinterpret_cast<uintptr_t>(player)), g_nObjCount.load());
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    {
        // An open or a play's re-open may hold the call lock while it waits
        // on its source: it is told to give up first.
        MediaCtx *waiting = player->hMedia;
        if (waiting != nullptr) {
            waiting->host_stops_waiting.fetch_add(1);
        }
        std::lock_guard<std::mutex> apiLock(player->api_lock);
        if (waiting != nullptr) {
            waiting->host_stops_waiting.fetch_sub(1);
        }
        player->stopped = 0;
        player->quit = 1;
        // The engine stops first: a device callback inside the engine's audio
        // step returns once the status is Stopped, so the device calls below
        // never wait on a callback that waits for the engine.
        if (player->hMedia != nullptr) {
            player->hMedia->abort_request = kAbortHostStop;
            EngineStop(player->hMedia);
        }
        // Closing the device waits for a callback still running; none runs
        // after it, so nothing the callback uses is freed under it.
        if (player->audio_device_open.load() != 0) {
            const SDL_AudioDeviceID device = player->audio_device.load();
            SDL_PauseAudioDevice(device, 1);
            if (SDL_GetAudioDeviceStatus(device) != SDL_AUDIO_STOPPED) {
                TraceText("SDL_AUDIO_STOPPED != SDL_GetAudioStatus \n");
            }
            std::lock_guard<std::mutex> shared(SharedSdlLock());
            SDL_CloseAudioDevice(device);
            player->audio_device_open = 0;
            player->audio_device = 0;
        }

        // The event loop looks at the quit flag between its passes.
        if (player->event_loop_thread != nullptr) {
            SDL_WaitThread(player->event_loop_thread, nullptr);
            player->event_loop_thread = nullptr;
        }

        if (player->render_thread != nullptr) {
            int sleeps = 0;
            while (player->render_ended.load(std::memory_order_acquire) < 1 && sleeps < 301) {
                PlatformSleepMs(10);
                ++sleeps;
            }
        }
    }
    // A render thread that has not ended may still use the handle, its
    // pictures, its engine and SDL's video subsystem: it is left running and
    // releases the rest itself when it ends. After the hand-over the handle
    // may be gone at any moment.
    bool handedOver = false;
    SDL_Thread *renderThread = player->render_thread;
    if (renderThread != nullptr) {
        std::lock_guard<std::mutex> reap(player->reap_lock);
        if (player->render_ended.load(std::memory_order_acquire) < 1) {
            player->render_thread = nullptr;
            player->render_thread_owns_release = true;
            player->release_closed = ReleaseClosedPlayer;
            handedOver = true;
        }
    }
    {
        std::lock_guard<std::mutex> shared(SharedSdlLock());
        g_nObjCount.fetch_sub(1);
    }
    if (handedOver) {
        SDL_DetachThread(renderThread);
        return 0;
    }
    if (renderThread != nullptr) {
        SDL_WaitThread(renderThread, nullptr);
        player->render_thread = nullptr;
    }
    ReleaseClosedPlayer(player);
    return 0;
}
