#include <gtest/gtest.h>

#include "core/error_code.h"
#include "core/media_ctx.h"
#include "core/packet_queue.h"
#include "engine/engine_lifetime.h"

namespace {

TEST(EngineLifetime, FreshEngineValues) {
    MediaCtx *media = EngineCreate();
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->status.load(), kStatusIdle);
    EXPECT_EQ(media->speed.load(), 1.0);
    EXPECT_EQ(media->volume.load(), 1.0);
    EXPECT_EQ(media->audio_stream_index.load(), -1);
    EXPECT_EQ(media->video_stream_index.load(), -1);
    EXPECT_EQ(media->subtitle_stream_index.load(), -1);
    EXPECT_EQ(media->frame_mode.load(), 0) << "the reset of the creation turns -1 into 0";
    EXPECT_EQ(media->blocking_timeout, 60.0);
    EXPECT_EQ(media->prebuffer_seconds, 0.5);
    EXPECT_EQ(media->identity, reinterpret_cast<uintptr_t>(media));
    EXPECT_EQ(media->media_kind.load(), kMediaNone);
    ASSERT_TRUE(media->flush_packet);
    EXPECT_STREQ(reinterpret_cast<const char *>(media->flush_packet->data), "FLUSH");
    EXPECT_EQ(media->flush_packet->size, 0);
    ASSERT_TRUE(media->stream);
    EXPECT_FALSE(media->stream->format);
    EXPECT_EQ(EngineDestroy(media), 0u);
}

TEST(EngineLifetime, ResetClearsRunStateAndKeepsSettings) {
    MediaCtx *media = EngineCreate();
    ASSERT_NE(media, nullptr);
    const AVPacket *marker = media->flush_packet.get();
    media->status = kStatusStopped;
    media->frame_mode = kFrameModeBgra;
    media->video_stream_index = 3;
    media->audio_stream_index = 2;
    media->width = 640;
    media->display_aspect = 1.5;
    media->stream->audio_clock = 5.0;
    media->stream->video_clock = 4.0;
    media->stream->audio_buffer[100] = 7;
    media->stream->picture_slot.count = 1;
    media->late_start_audio_armed = 0;
    media->buffering = 1;
    // What the reset keeps.
    media->duration = 12.5;
    media->media_kind = kMediaAudioVideo;
    media->speed = 2.0;
    media->volume = 0.5;
    media->user_angle = 90;
    media->brightness = 10;
    media->audio_delay = 1000;
    media->abort_request = kAbortHostStop;
    std::snprintf(media->path, sizeof media->path, "%s", "a.mp4");

    ASSERT_EQ(EngineReset(media), 0u);
    EXPECT_EQ(media->status.load(), kStatusIdle);
    EXPECT_EQ(media->frame_mode.load(), kFrameModeBgra) << "only -1 becomes 0";
    EXPECT_EQ(media->video_stream_index.load(), -1);
    EXPECT_EQ(media->audio_stream_index.load(), -1);
    EXPECT_EQ(media->width, 0);
    EXPECT_EQ(media->display_aspect, 0.0);
    EXPECT_EQ(media->stream->audio_clock.load(), 0.0);
    EXPECT_EQ(media->stream->video_clock.load(), 0.0);
    EXPECT_EQ(media->stream->audio_buffer[100], 0);
    EXPECT_EQ(media->stream->picture_slot.count, 0);
    EXPECT_EQ(media->late_start_audio_armed.load(), 1);
    EXPECT_EQ(media->buffering.load(), 0);
    EXPECT_EQ(media->flush_packet.get(), marker) << "the marker is made once";

    EXPECT_EQ(media->duration.load(), 12.5);
    EXPECT_EQ(media->media_kind.load(), kMediaAudioVideo);
    EXPECT_EQ(media->speed.load(), 2.0);
    EXPECT_EQ(media->volume.load(), 0.5);
    EXPECT_EQ(media->user_angle.load(), 90);
    EXPECT_EQ(media->brightness.load(), 10);
    EXPECT_EQ(media->audio_delay.load(), 1000);
    EXPECT_EQ(media->abort_request.load(), kAbortHostStop);
    EXPECT_STREQ(media->path, "a.mp4");
    EngineDestroy(media);
}

TEST(EngineLifetime, ReleaseTearsDownQueuesAndBuffers) {
    MediaCtx *media = EngineCreate();
    ASSERT_NE(media, nullptr);
    ASSERT_EQ(PacketQueueInit(media, &media->stream->video_queue), 0u);
    AVPacket *packet = av_packet_alloc();
    ASSERT_EQ(av_new_packet(packet, 64), 0);
    ASSERT_EQ(PacketQueuePut(media, &media->stream->video_queue, packet), 0u);
    av_packet_free(&packet);
    media->picture_buffer.reset(static_cast<uint8_t *>(av_mallocz(100)));
    media->picture_buffer_size = 99;
    media->subtitle_kind = 2;

    ASSERT_EQ(EngineRelease(media), 0u);
    EXPECT_EQ(media->stream->video_queue.initialised.load(), 0);
    EXPECT_EQ(media->stream->video_queue.count.load(), 0);
    EXPECT_FALSE(media->picture_buffer);
    EXPECT_EQ(media->picture_buffer_size, 0);
    EXPECT_EQ(media->subtitle_kind.load(), 0);
    EXPECT_EQ(EngineRelease(media), 0u) << "releasing twice is harmless";
    EngineDestroy(media);
}

TEST(EngineLifetime, NullContextIsRefused) {
    EXPECT_EQ(ErrorKind(EngineReset(nullptr)), kKindInvalid);
    EXPECT_EQ(ErrorKind(EngineRelease(nullptr)), kKindInvalid);
    EXPECT_EQ(ErrorKind(EngineDestroy(nullptr)), kKindInvalid);
}

TEST(ErrorCodes, CarryTheLineAndTheKind) {
    const ErrorCode code = QV_ERROR(kKindNoDecoder);
    EXPECT_EQ(ErrorKind(code), 18u);
    EXPECT_EQ(code >> 16, static_cast<uint32_t>(__LINE__ - 2));
    EXPECT_EQ(QUORVEL_ERROR_KIND(code), 18u);
}

}  // namespace
