#include "core/packet_queue.h"

#include <algorithm>

#include "core/error_code.h"
#include "core/media_ctx.h"

const char kFlushMarkerText[] = "FLUSH";

bool IsFlushMarker(const MediaCtx *media, const AVPacket *packet) {
    return media != nullptr && packet != nullptr && media->flush_packet &&
           packet->data == media->flush_packet->data;
}

ErrorCode PacketQueueInit(MediaCtx *media, PacketQueue *queue) {
    if (media == nullptr || queue == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    if (queue->initialised.load() > 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->first = nullptr;
    queue->last = nullptr;
    queue->count = 0;
    queue->size = 0;
    queue->duration = 0;
    queue->condition.notify_all();
    queue->initialised.store(1, std::memory_order_release);
    return 0;
}

ErrorCode PacketQueuePut(MediaCtx *media, PacketQueue *queue, AVPacket *packet) {
    if (media == nullptr || queue == nullptr || packet == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    if (queue->initialised.load(std::memory_order_acquire) < 1) {
        return QV_ERROR(kKindInvalid);
    }
    auto *entry = new (std::nothrow) PacketQueueEntry;
    if (entry == nullptr) {
        return QV_ERROR(kKindNoMemory);
    }
    entry->packet = av_packet_alloc();
    if (entry->packet == nullptr) {
        delete entry;
        return QV_ERROR(kKindNoMemory);
    }
    if (IsFlushMarker(media, packet)) {
        // A plain copy: it points at the marker text and owns nothing.
        entry->packet->data = packet->data;
        entry->packet->size = 0;
    } else {
        // The queue takes the data over; unowned data is copied first.
        if (av_packet_make_refcounted(packet) < 0) {
            av_packet_free(&entry->packet);
            delete entry;
            return QV_ERROR(kKindNoMemory);
        }
        av_packet_move_ref(entry->packet, packet);
    }
    const int64_t bytes = entry->packet->size;
    const int64_t duration = std::max<int64_t>(entry->packet->duration, 0);
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->last == nullptr) {
        queue->first = entry;
    } else {
        queue->last->next = entry;
    }
    queue->last = entry;
    queue->count.fetch_add(1);
    queue->size.fetch_add(bytes);
    queue->duration.fetch_add(duration);
    queue->condition.notify_one();
    return 0;
}

int32_t PacketQueueGet(PacketQueue *queue, AVPacket *packet) {
    if (queue == nullptr || packet == nullptr) {
        return -1;
    }
    PacketQueueEntry *entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        entry = queue->first;
        if (entry == nullptr) {
            return -1;
        }
        queue->first = entry->next;
        if (queue->first == nullptr) {
            queue->last = nullptr;
        }
        queue->count.fetch_sub(1);
        queue->size.fetch_sub(entry->packet->size);
        queue->duration.fetch_sub(std::max<int64_t>(entry->packet->duration, 0));
    }
    av_packet_move_ref(packet, entry->packet);
    av_packet_free(&entry->packet);
    delete entry;
    return 1;
}

void PacketQueueFlush(PacketQueue *queue) {
    if (queue == nullptr || queue->initialised.load(std::memory_order_acquire) <= 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    PacketQueueEntry *entry = queue->first;
    while (entry != nullptr) {
        PacketQueueEntry *next = entry->next;
        av_packet_free(&entry->packet);
        delete entry;
        entry = next;
    }
    queue->first = nullptr;
    queue->last = nullptr;
    queue->count = 0;
    queue->size = 0;
    queue->duration = 0;
}

void PacketQueueDestroy(PacketQueue *queue) {
    if (queue == nullptr || queue->initialised.load() <= 0) {
        return;
    }
    PacketQueueFlush(queue);
    queue->initialised.store(0);
}
