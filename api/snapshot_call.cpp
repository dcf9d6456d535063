// Quorvel_Snapshot: writes the latest picture of the player to an image file.
#include "core/error_code.h"
#include "core/player_ctx.h"
#include "snapshot/snapshot_picture.h"

namespace {

// A private copy of the pending picture chain, every record with its own
// pixels; null when there is none or an allocation failed.
PendingPicture *CopyPendingPictures(const PendingPicture *pictures) {
    PendingPicture *head = nullptr;
    PendingPicture **tail = &head;
    for (const PendingPicture *from = pictures; from != nullptr; from = from->next) {
        PendingPicture *copy = CopyPendingPicture(from->record, nullptr);
        if (copy == nullptr) {
            FreePendingPictures(head);
            return nullptr;
        }
        *tail = copy;
        tail = &copy->next;
    }
    return head;
}

}  // namespace

extern "C" QUORVEL_API ErrorCode Quorvel_Snapshot(PlayerCtx *player, const char *path) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    PendingPicture *copy = nullptr;
    {
        std::lock_guard<std::mutex> pictureLock(player->picture_lock);
        copy = CopyPendingPictures(player->pending_pictures);
    }
    if (copy == nullptr) {
        return 0;
    }
    // Written from the copy, so playback may replace the pending picture
    // meanwhile. The writer's outcome is seen on disk only.
    SnapshotPicture(&copy->record, path, player->hMedia);
    FreePendingPictures(copy);
    return 0;
}
