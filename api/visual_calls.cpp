// What the window shows for a source without video: nothing, its cover
// picture or spectrum bars of the sound.
#include "api/window_output.h"
#include "core/error_code.h"
#include "core/player_ctx.h"

extern "C" {

QUORVEL_API ErrorCode Quorvel_SetAudioVisual(PlayerCtx *player, int32_t mode) {
    if (player == nullptr || mode < 0 || mode > 2) {
        return QV_ERROR(kKindInvalid);
    }
    player->audio_visual = mode;
    if (mode != 0) {
        // A source opened without a visual has no window output yet: it gets
        // one now, and the display threads when it is already running.
        std::lock_guard<std::mutex> lock(player->api_lock);
        MediaCtx *media = player->hMedia;
        if (media != nullptr && player->window_output.load() == 0 && player->visual_source.load() != 0 &&
            AttachSdlWindow(player)) {
            player->window_output = 1;
            const int32_t status = media->status.load();
            if (status == kStatusPlaying || status == kStatusPaused) {
                StartDisplayThreads(player, true);
            }
        }
    }
    {
        std::lock_guard<std::mutex> wake(player->picture_wake_lock);
    }
    player->picture_wake.notify_all();
    return 0;
}

}  // extern "C"
