// The shared parts of the player handle: the count of live handles, the
// process-wide SDL lock and the pending pictures.
#include "core/player_ctx.h"

#include <SDL.h>

#include <cstring>
#include <new>

std::atomic<int32_t> g_nObjCount{0};

void FreePendingPictures(PendingPicture *pictures) {
    while (pictures != nullptr) {
        PendingPicture *next = pictures->next;
        av_free(pictures->record.data);
        delete pictures;
        pictures = next;
    }
}

PendingPicture *CopyPendingPicture(const PictureRecord &picture, PendingPicture *reuse) {
    PendingPicture *copy = reuse != nullptr ? reuse : new (std::nothrow) PendingPicture;
    if (copy == nullptr) {
        return nullptr;
    }
    FreePendingPictures(copy->next);
    copy->next = nullptr;
    uint8_t *bytes = copy->record.data;
    int32_t capacity = copy->capacity;
    copy->record = picture;
    copy->record.data = nullptr;
    copy->capacity = 0;
    if (picture.data == nullptr || picture.size <= 0) {
        av_free(bytes);
        return copy;
    }
    if (bytes == nullptr || capacity != picture.size) {
        av_free(bytes);
        bytes = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(picture.size)));
        capacity = picture.size;
        if (bytes == nullptr) {
            delete copy;
            return nullptr;
        }
    }
    std::memcpy(bytes, picture.data, static_cast<size_t>(picture.size));
    copy->record.data = bytes;
    copy->capacity = capacity;
    return copy;
}

PendingPicture *TakeOverPendingPicture(const PictureRecord &picture, PendingPicture *reuse,
                                       AvBufferHolder<uint8_t> *engine_bytes, int32_t capacity) {
    if (engine_bytes == nullptr || engine_bytes->get() != picture.data || picture.data == nullptr ||
        capacity <= 0 || picture.size > capacity) {
        return nullptr;
    }
    PendingPicture *taken = reuse != nullptr ? reuse : new (std::nothrow) PendingPicture;
    if (taken == nullptr) {
        return nullptr;
    }
    uint8_t *replacement = nullptr;
    if (reuse != nullptr && reuse->record.data != nullptr && reuse->capacity == capacity) {
        replacement = reuse->record.data;
    } else {
        replacement = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(capacity)));
        if (replacement == nullptr) {
            if (taken != reuse) {
                delete taken;
            }
            return nullptr;
        }
        if (reuse != nullptr) {
            av_free(reuse->record.data);
        }
    }
    FreePendingPictures(taken->next);
    taken->next = nullptr;
    taken->record = picture;
    taken->record.data = engine_bytes->release();
    taken->capacity = capacity;
    engine_bytes->reset(replacement);
    return taken;
}

namespace {

// SDL gives every thread that calls it storage of its own (its error text)
// and frees it only for the threads it starts itself.
struct SdlThreadStorage {
    ~SdlThreadStorage() { SDL_TLSCleanup(); }
};

// Frees that storage when the calling thread ends, so a host thread that used
// the player calls and then ends leaves nothing behind.
void ReleaseSdlStorageAtThreadEnd() {
    thread_local SdlThreadStorage storage;
    (void)storage;
}

}  // namespace

std::mutex &SharedSdlLock() {
    static std::mutex lock;
    ReleaseSdlStorageAtThreadEnd();
    return lock;
}
