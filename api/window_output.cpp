#include "api/window_output.h"

#include <SDL.h>

#include "platform/trace.h"
#include "platform/window.h"
#include "video/audio_visual.h"
#include "video/event_loop.h"
#include "video/render_layout.h"
#include "video/render_thread.h"

bool AttachSdlWindow(PlayerCtx *player) {
    if (player->sdl_window == nullptr) {
        // Another player's event thread may be pumping SDL's events, which
        // walks the window list this adds to.
        std::lock_guard<std::mutex> shared(SharedSdlLock());
        player->sdl_window = SDL_CreateWindowFrom(reinterpret_cast<const void *>(player->host_window));
        if (player->sdl_window == nullptr) {
            return false;
        }
        player->sdl_window_id = SDL_GetWindowID(player->sdl_window);
        RegisterEventWindow(player->sdl_window_id.load());
        PlatformFollowHostWindowSize(player->sdl_window);
    }
    std::lock_guard<std::mutex> shared(SharedSdlLock());
    SDL_ShowWindow(player->sdl_window);
    return true;
}

void StartDisplayThreads(PlayerCtx *player, bool named) {
    if (player->render_thread == nullptr) {
        player->render_thread =
            SDL_CreateThread(video_refresh_thread, named ? "video_refresh_thread" : nullptr, player);
    }
    if (player->event_loop_thread == nullptr) {
        if (named) {
            TraceText("Quorvel_Play 3.1 \n");
        }
        player->event_loop_thread = SDL_CreateThread(main_thread, named ? "main_thread" : nullptr, player);
        if (named) {
            TraceText("Quorvel_Play 3.2 \n");
        }
    }
}

void PrepareAudioVisual(PlayerCtx *player, MediaCtx *media) {
    if (player->video_summary.has_video != 0 || player->audio_summary.has_audio == 0) {
        return;
    }
    player->visual_source = 1;
    StreamState *is = media->stream.get();
    PendingPicture *cover = is != nullptr ? DecodeCoverPicture(is->format.get()) : nullptr;
    PendingPicture *previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(player->picture_lock);
        previous = player->cover_picture;
        player->cover_picture = cover;
        player->has_cover = cover != nullptr ? 1 : 0;
        player->cover_serial.fetch_add(1);
    }
    FreePendingPictures(previous);
    player->spectrum_history.Clear();
    // The sound plays even when the window cannot be wrapped.
    if (player->audio_visual.load() != 0 && AttachSdlWindow(player)) {
        player->window_output = 1;
    }
}
