// PacketQueue: the packet FIFO between the demux thread and one decoder, with
// the flush marker that tells the decoder to drop its state. It never blocks:
// consumers poll; the demux thread bounds it by its counts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

extern "C" {
#include <libavcodec/packet.h>
}

#include "quorvel.h"

struct MediaCtx;

struct PacketQueueEntry {
    AVPacket *packet = nullptr;   // owned (av_packet_alloc); the marker's copy owns no data
    PacketQueueEntry *next = nullptr;
};

struct PacketQueue {
    PacketQueueEntry *first = nullptr;
    PacketQueueEntry *last = nullptr;
    // Read without the lock by the demux thread's thresholds.
    std::atomic<int32_t> count{0};
    std::atomic<int64_t> size{0};        // bytes of the queued packets
    std::atomic<int64_t> duration{0};    // their stated durations, stream time base
    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<int32_t> initialised{0};
};

// The text the flush marker's data points at.
extern const char kFlushMarkerText[];

// True when the packet is the flush marker (its data is the marker's data).
bool IsFlushMarker(const MediaCtx *media, const AVPacket *packet);

ErrorCode PacketQueueInit(MediaCtx *media, PacketQueue *queue);

// Appends the packet. On success the queue owns its data and the caller's
// packet is left blank (nothing to free); on failure the caller still owns it.
// The flush marker is queued as a reference to the marker, never duplicated.
ErrorCode PacketQueuePut(MediaCtx *media, PacketQueue *queue, AVPacket *packet);

// Takes the oldest packet into the caller's packet (which must be blank):
// 1 when a packet was taken, -1 when the queue was empty (packet untouched).
// The caller frees what it took with av_packet_unref.
int32_t PacketQueueGet(PacketQueue *queue, AVPacket *packet);

// Frees every queued packet; nothing for a queue that is not initialised.
void PacketQueueFlush(PacketQueue *queue);

// Flush, then mark not initialised (teardown of EngineRelease).
void PacketQueueDestroy(PacketQueue *queue);
