// The frame callback of a player: host hand-over and the pending picture.
#include "video/frame_callback.h"

#include <cstring>
#include <new>

#include "platform/trace.h"

namespace {

// The four bytes the trace shows: those at byte offset 2 x width x height
// (the middle pixel of a BGRA picture). A packed 4:2:0 picture is shorter
// than that offset, so zeros are shown instead of reading past its bytes.
void TracedBytes(const PictureRecord &picture, int bytes[4]) {
    bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0;
    const int64_t offset = 2 * static_cast<int64_t>(picture.width) * picture.height;
    if (picture.data == nullptr || offset < 0 || offset + 4 > picture.size) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        bytes[i] = picture.data[offset + i];
    }
}

// A copy of the record owning a copy of its bytes; null when memory ran out.
PendingPicture *CopyPicture(const PictureRecord &picture) {
    auto *copy = new (std::nothrow) PendingPicture;
    if (copy == nullptr) {
        return nullptr;
    }
    copy->record = picture;
    copy->record.data = nullptr;
    if (picture.data != nullptr && picture.size > 0) {
        copy->record.data = new (std::nothrow) uint8_t[static_cast<size_t>(picture.size)];
        if (copy->record.data == nullptr) {
            delete copy;
            return nullptr;
        }
        std::memcpy(copy->record.data, picture.data, static_cast<size_t>(picture.size));
    }
    return copy;
}

}  // namespace

int32_t cbVideoData(const PictureRecord *picture, void *user) {
    auto *player = static_cast<PlayerCtx *>(user);
    if (picture == nullptr || player == nullptr) {
        return 0;
    }
    QuorvelDataCallback callback = player->data_callback.load();
    if (callback != nullptr) {
        int bytes[4];
        TracedBytes(*picture, bytes);
        TraceFormat("cbVideoData w:%d h:%d buff:%p (bgra %d %d %d %d) pts:%lld", picture->width,
                    picture->height, static_cast<const void *>(picture->data), bytes[0], bytes[1],
                    bytes[2], bytes[3], static_cast<long long>(picture->pts));
        callback(picture->width, picture->height, picture->pitch, picture->data, picture->pts,
                 player->data_user.load());
    }
    // Copy outside the lock; only the swap is guarded.
    PendingPicture *copy = CopyPicture(*picture);
    PendingPicture *previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(player->picture_lock);
        previous = player->pending_pictures;
        player->pending_pictures = copy;
        if (copy != nullptr) {
            player->new_picture = 1;
        }
    }
    FreePendingPictures(previous);
    return 0;
}
