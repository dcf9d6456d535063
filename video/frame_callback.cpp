// The frame callback of a player: host hand-over and the pending picture.
#include "video/frame_callback.h"

#include <chrono>

#include "platform/trace.h"
#include "subtitle/picture_blend.h"
#include "subtitle/subtitle_renderer.h"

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

// Pictures that come faster than the render thread draws them (a decoder
// catching up after a late start) would replace one another unseen: a new
// picture waits, for a bounded time, until the render thread has uploaded the
// last one. Only while the render thread draws: not for a host that takes the
// pictures itself, nor before the first texture or after the thread's end.
void WaitForUpload(PlayerCtx *player) {
    constexpr auto kMostWait = std::chrono::milliseconds(40);
    auto drawing = [player] {
        return player->render_objects_ready.load() != 0 && player->data_callback.load() == nullptr &&
               player->quit.load() == 0;
    };
    if (!drawing()) {
        return;
    }
    std::unique_lock<std::mutex> lock(player->picture_wake_lock);
    player->picture_uploaded.wait_for(lock, kMostWait, [&] {
        return player->uploaded_pictures.load() >= player->handed_pictures.load() || !drawing();
    });
}

}  // namespace

int32_t cbVideoData(const PictureRecord *picture, void *user) {
    auto *player = static_cast<PlayerCtx *>(user);
    if (picture == nullptr || player == nullptr) {
        return 0;
    }
    // The subtitle is drawn before the host sees the picture.
    SubtitleOnPicture(player->hMedia, *picture);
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
    // Copy outside the lock, into the bytes of the picture replaced last time
    // when it has the same size; only taking the spare and the swap are guarded.
    // The engine's packed picture buffer is not copied but taken over, the
    // spare's bytes going to the engine in exchange: the converting thread,
    // this one, is the only one that touches that buffer.
    WaitForUpload(player);
    PendingPicture *spare = nullptr;
    {
        std::lock_guard<std::mutex> lock(player->picture_lock);
        spare = player->spare_picture;
        player->spare_picture = nullptr;
    }
    MediaCtx *media = player->hMedia;
    PendingPicture *copy = nullptr;
    if (media != nullptr && picture->format == kFrameModeYuv && picture->data != nullptr &&
        picture->data == media->picture_buffer.get()) {
        copy = TakeOverPendingPicture(*picture, spare, &media->picture_buffer, media->picture_buffer_size + 1);
    }
    if (copy == nullptr) {
        copy = CopyPendingPicture(*picture, spare);
    }
    // A hand-over from another thread may have left a spare meanwhile: the
    // older one goes, so that none is overwritten and lost.
    PendingPicture *surplus = nullptr;
    {
        std::lock_guard<std::mutex> lock(player->picture_lock);
        surplus = player->spare_picture;
        player->spare_picture = player->pending_pictures;
        player->pending_pictures = copy;
        if (copy != nullptr) {
            player->new_picture = 1;
            player->handed_pictures.fetch_add(1);
        }
    }
    FreePendingPictures(surplus);
    if (copy != nullptr) {
        {
            std::lock_guard<std::mutex> wake(player->picture_wake_lock);
        }
        player->picture_wake.notify_one();
    }
    return 0;
}
