#include <gtest/gtest.h>

#include <cstring>

#include "core/error_code.h"
#include "core/media_ctx.h"
#include "core/packet_queue.h"
#include "engine/engine_lifetime.h"

namespace {

class PacketQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        media = EngineCreate();
        ASSERT_NE(media, nullptr);
    }
    void TearDown() override { EngineDestroy(media); }

    // A packet owning `bytes` bytes of the given value.
    static AVPacket *MakePacket(int bytes, uint8_t value) {
        AVPacket *packet = av_packet_alloc();
        EXPECT_EQ(av_new_packet(packet, bytes), 0);
        std::memset(packet->data, value, bytes);
        return packet;
    }

    MediaCtx *media = nullptr;
    PacketQueue queue;
};

TEST_F(PacketQueueTest, GetFromEmptyQueueLeavesPacketUntouched) {
    ASSERT_EQ(PacketQueueInit(media, &queue), 0u);
    AVPacket *packet = av_packet_alloc();
    packet->stream_index = 7;
    EXPECT_EQ(PacketQueueGet(&queue, packet), -1);
    EXPECT_EQ(packet->stream_index, 7);
    EXPECT_EQ(packet->data, nullptr);
    av_packet_free(&packet);
    PacketQueueDestroy(&queue);
}

TEST_F(PacketQueueTest, PutIntoUninitialisedQueueIsRefused) {
    AVPacket *packet = MakePacket(16, 1);
    const ErrorCode code = PacketQueuePut(media, &queue, packet);
    EXPECT_EQ(ErrorKind(code), kKindInvalid);
    EXPECT_EQ(queue.count.load(), 0);
    EXPECT_NE(packet->data, nullptr) << "a refused packet stays with the caller";
    av_packet_free(&packet);
    EXPECT_EQ(ErrorKind(PacketQueuePut(nullptr, &queue, packet)), kKindInvalid);
}

TEST_F(PacketQueueTest, PacketsComeOutInOrderWithTheirBytes) {
    ASSERT_EQ(PacketQueueInit(media, &queue), 0u);
    for (int i = 1; i <= 3; ++i) {
        AVPacket *packet = MakePacket(10 * i, static_cast<uint8_t>(i));
        ASSERT_EQ(PacketQueuePut(media, &queue, packet), 0u);
        EXPECT_EQ(packet->data, nullptr) << "the queue took the data over";
        av_packet_free(&packet);
    }
    EXPECT_EQ(queue.count.load(), 3);
    EXPECT_EQ(queue.size.load(), 60);
    AVPacket *out = av_packet_alloc();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(PacketQueueGet(&queue, out), 1);
        ASSERT_EQ(out->size, 10 * i);
        EXPECT_EQ(out->data[0], i);
        EXPECT_EQ(out->data[out->size - 1], i);
        av_packet_unref(out);
    }
    EXPECT_EQ(queue.count.load(), 0);
    EXPECT_EQ(queue.size.load(), 0);
    EXPECT_EQ(queue.first, nullptr);
    EXPECT_EQ(queue.last, nullptr);
    av_packet_free(&out);
    PacketQueueDestroy(&queue);
}

TEST_F(PacketQueueTest, FlushMarkerAddsAnEntryOfSizeZero) {
    ASSERT_EQ(PacketQueueInit(media, &queue), 0u);
    AVPacket *data = MakePacket(32, 9);
    ASSERT_EQ(PacketQueuePut(media, &queue, data), 0u);
    av_packet_free(&data);
    ASSERT_EQ(PacketQueuePut(media, &queue, media->flush_packet.get()), 0u);
    EXPECT_EQ(queue.count.load(), 2);
    EXPECT_EQ(queue.size.load(), 32);
    EXPECT_STREQ(reinterpret_cast<const char *>(media->flush_packet->data), "FLUSH");

    AVPacket *out = av_packet_alloc();
    ASSERT_EQ(PacketQueueGet(&queue, out), 1);
    EXPECT_FALSE(IsFlushMarker(media, out));
    av_packet_unref(out);
    ASSERT_EQ(PacketQueueGet(&queue, out), 1);
    EXPECT_TRUE(IsFlushMarker(media, out));
    EXPECT_EQ(out->size, 0);
    av_packet_unref(out);
    EXPECT_STREQ(reinterpret_cast<const char *>(media->flush_packet->data), "FLUSH")
        << "taking and releasing the marker leaves it intact";
    av_packet_free(&out);
    PacketQueueDestroy(&queue);
}

TEST_F(PacketQueueTest, FlushEmptiesAndReinitKeepsContents) {
    PacketQueueFlush(&queue);  // not initialised: nothing happens
    EXPECT_EQ(queue.initialised.load(), 0);

    ASSERT_EQ(PacketQueueInit(media, &queue), 0u);
    for (int i = 0; i < 4; ++i) {
        AVPacket *packet = MakePacket(100, 0);
        ASSERT_EQ(PacketQueuePut(media, &queue, packet), 0u);
        av_packet_free(&packet);
    }
    ASSERT_EQ(PacketQueueInit(media, &queue), 0u);
    EXPECT_EQ(queue.count.load(), 4) << "initialising again keeps the contents";
    PacketQueueFlush(&queue);
    EXPECT_EQ(queue.count.load(), 0);
    EXPECT_EQ(queue.size.load(), 0);
    EXPECT_EQ(queue.initialised.load(), 1);

    AVPacket *packet = MakePacket(5, 0);
    ASSERT_EQ(PacketQueuePut(media, &queue, packet), 0u) << "a flushed queue takes packets again";
    av_packet_free(&packet);
    PacketQueueDestroy(&queue);
    EXPECT_EQ(queue.initialised.load(), 0);
    EXPECT_EQ(queue.count.load(), 0);
}

TEST_F(PacketQueueTest, ByteCountAndDurationGoPastTwoGibibytes) {
    ASSERT_EQ(PacketQueueInit(media, &queue), 0u);
    // 40 packets sharing one 64 MiB buffer: 2.5 GiB counted, 64 MiB held.
    constexpr int kBytes = 64 << 20;
    AVPacket *shared = MakePacket(kBytes, 3);
    shared->duration = 90000;
    for (int i = 0; i < 40; ++i) {
        AVPacket *packet = av_packet_alloc();
        ASSERT_EQ(av_packet_ref(packet, shared), 0);
        ASSERT_EQ(PacketQueuePut(media, &queue, packet), 0u);
        av_packet_free(&packet);
    }
    av_packet_free(&shared);
    EXPECT_EQ(queue.count.load(), 40);
    EXPECT_EQ(queue.size.load(), int64_t{40} * kBytes);
    EXPECT_EQ(queue.duration.load(), int64_t{40} * 90000);
    AVPacket *out = av_packet_alloc();
    for (int i = 39; i >= 0; --i) {
        ASSERT_EQ(PacketQueueGet(&queue, out), 1);
        av_packet_unref(out);
        EXPECT_EQ(queue.size.load(), int64_t{i} * kBytes);
        EXPECT_EQ(queue.duration.load(), int64_t{i} * 90000);
    }
    av_packet_free(&out);
    PacketQueueDestroy(&queue);
}

TEST_F(PacketQueueTest, InitRejectsNullArguments) {
    EXPECT_EQ(ErrorKind(PacketQueueInit(nullptr, &queue)), kKindInvalid);
    EXPECT_EQ(ErrorKind(PacketQueueInit(media, nullptr)), kKindInvalid);
}

}  // namespace
