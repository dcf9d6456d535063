// The calls of PacketQueue (its record is in core/media_ctx.h): the packet
// FIFO between the demux thread and one decoder, with the flush marker that
// tells the decoder to drop its state. It never blocks: consumers poll; the
// demux thread bounds it by its counts.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
}

#include "core/media_ctx.h"
#include "quorvel.h"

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
