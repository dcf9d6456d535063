// A text subtitle stream of the source that goes on and on: its late lines
// are drawn as the early ones were, and the renderer keeps only the events
// of about the current time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/media_ctx.h"
#include "core/packet_queue.h"
#include "engine/engine_lifetime.h"
#include "subtitle/picture_blend.h"
#include "subtitle/subtitle_renderer.h"
#include "subtitle/subtitle_settings.h"
#include "support/fixtures.h"
#include "support/watchdog.h"

namespace {

constexpr int32_t kWidth = 320;
constexpr int32_t kHeight = 180;

// White pixels of a dark grey picture at `seconds` with the subtitle drawn in.
int DrawnWhite(MediaCtx *media, double seconds) {
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4, 0x20);
    PictureRecord picture = BgraPictureOver(pixels.data(), kWidth, kHeight);
    media->stream->video_clock = seconds;
    SubtitleOnPicture(media, picture);
    int white = 0;
    for (size_t i = 0; i < pixels.size(); i += 4) {
        white += pixels[i] >= 200 && pixels[i + 1] >= 200 && pixels[i + 2] >= 200 ? 1 : 0;
    }
    return white;
}

std::string SrtTime(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d,%03d", static_cast<int>(ms / 3600000),
                  static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
    return text;
}

}  // namespace

TEST(SubtitleStreamBounds, LateLinesOfALongTextStreamAreDrawnAndFewEventsAreKept) {
    // 120,000 lines, one every 20 ms for 10 ms each: 40 minutes of a stream.
    constexpr int kLines = 120000;
    constexpr int64_t kStepMs = 20;
    std::string srt;
    srt.reserve(static_cast<size_t>(kLines) * 48);
    for (int i = 0; i < kLines; ++i) {
        srt += std::to_string(i + 1) + "\n" + SrtTime(i * kStepMs) + " --> " + SrtTime(i * kStepMs + 10) +
               "\nLINE " + std::to_string(i) + "\n\n";
    }
    ScratchDir scratch;
    const std::string path = scratch.Write("long_stream.srt", srt);

    MediaCtx *media = EngineCreate();
    ASSERT_NE(media, nullptr);
    media->subtitle_render = 1;
    media->status = kStatusPlaying;
    AVFormatContext *format = nullptr;
    ASSERT_GE(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
    media->stream->format.reset(format);
    ASSERT_EQ(format->nb_streams, 1u);
    ASSERT_EQ(SetSubtitleStreamIndex(media, 0), 0u);

    Watchdog guard(240.0, "long text stream");
    AVPacket *packet = av_packet_alloc();
    ASSERT_NE(packet, nullptr);
    const AVRational base = format->streams[0]->time_base;
    int queued = 0;
    size_t mostKept = 0;
    int batches = 0;
    int batchesDrawn = 0;
    while (av_read_frame(format, packet) >= 0) {
        const double start = static_cast<double>(packet->pts) * av_q2d(base);
        ASSERT_EQ(PacketQueuePut(media, &media->stream->subtitle_queue, packet), 0u);
        // The pictures come once a thousand lines were read: each draws the
        // line of its time.
        if (++queued % 1000 == 0) {
            ++batches;
            batchesDrawn += DrawnWhite(media, start + 0.005) > 0 ? 1 : 0;
            mostKept = std::max(mostKept, SubtitleKeptEvents(media));
        }
    }
    av_packet_free(&packet);
    EXPECT_EQ(queued, kLines);
    EXPECT_EQ(batchesDrawn, batches);
    // About the current time only: far fewer than the lines read.
    EXPECT_LT(mostKept, 5000u);
    media->status = kStatusIdle;
    EngineDestroy(media);
}
