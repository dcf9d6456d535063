// A subtitle stream of the source, text or bitmap, of any bytes: its packets
// go through the subtitle queue to the stream's decoder, libass lays out the
// text and the overlays are blended into a BGRA picture (upright and
// turned), a window's overlay and a planar 4:2:0 frame at the packets' times.
//
// Input: one byte choosing the codec, the frame size the stream declares
// (two 16-bit little-endian values), a 16-bit length and that many bytes of
// codec header, then packets, each a 16-bit length, a 16-bit start and a
// 16-bit duration (both in 10 ms), and the packet's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "common/av_holders.h"
#include "core/media_ctx.h"
#include "core/packet_queue.h"
#include "fuzz_input.h"
#include "subtitle/overlay_image.h"
#include "subtitle/picture_blend.h"
#include "subtitle/subtitle_overlay.h"
#include "subtitle/subtitle_renderer.h"
#include "subtitle/subtitle_settings.h"

namespace {

const AVCodecID kCodecs[] = {
    AV_CODEC_ID_SUBRIP,       AV_CODEC_ID_ASS,          AV_CODEC_ID_MOV_TEXT,          AV_CODEC_ID_WEBVTT,
    AV_CODEC_ID_TEXT,         AV_CODEC_ID_DVD_SUBTITLE, AV_CODEC_ID_HDMV_PGS_SUBTITLE, AV_CODEC_ID_DVB_SUBTITLE,
};

// Reads the input front to back; reads past the end give zeros.
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint32_t u8() { return at < size ? data[at++] : 0; }
    uint32_t u16() {
        const uint32_t low = u8();
        return low | (u8() << 8);
    }
    size_t take(size_t count, const uint8_t **bytes) {
        count = std::min(count, size - std::min(at, size));
        *bytes = data + at;
        at += count;
        return count;
    }
};

// Draws the subtitle at `seconds` into the three kinds of target.
void DrawAt(MediaCtx *media, double seconds, int32_t angle) {
    constexpr int32_t kWidth = 96;
    constexpr int32_t kHeight = 54;
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4, 0x20);
    PictureRecord picture = BgraPictureOver(pixels.data(), kWidth, kHeight);
    picture.angle = angle;
    picture.hflip = angle == 90 ? 1 : 0;
    media->stream->video_clock = seconds;
    SubtitleOnPicture(media, picture);

    SubtitleOverlay overlay;
    SubtitleRenderOverlay(media, SubtitleTarget::kWindow, 160, 90, kWidth, kHeight, &overlay);
    std::vector<uint8_t> window(160 * 90 * 4, 0);
    BlendOverlayIntoBgra(overlay, window.data(), 160, 90, 160 * 4, 0, 0, 0);

    FrameHolder frame(av_frame_alloc());
    if (frame) {
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = 64;
        frame->height = 36;
        if (av_frame_get_buffer(frame.get(), 0) == 0) {
            std::memset(frame->data[0], 16, static_cast<size_t>(frame->linesize[0]) * 36);
            std::memset(frame->data[1], 128, static_cast<size_t>(frame->linesize[1]) * 18);
            std::memset(frame->data[2], 128, static_cast<size_t>(frame->linesize[2]) * 18);
            SubtitleDrawOnYuvFrame(media, frame.get());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MediaCtx *media = FuzzDrawingEngine();
    if (media == nullptr || size < 7) {
        return 0;
    }
    Reader in{data, size};
    const AVCodecID codec = kCodecs[in.u8() % (sizeof kCodecs / sizeof kCodecs[0])];
    const int width = static_cast<int>(in.u16());
    const int height = static_cast<int>(in.u16());
    const uint8_t *header = nullptr;
    const size_t headerSize = in.take(in.u16(), &header);

    // A source with that one stream, as the read thread would have opened it.
    AVFormatContext *format = avformat_alloc_context();
    AVStream *stream = format != nullptr ? avformat_new_stream(format, nullptr) : nullptr;
    if (stream == nullptr) {
        avformat_free_context(format);
        return 0;
    }
    stream->time_base = AVRational{1, 1000};
    stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    stream->codecpar->codec_id = codec;
    stream->codecpar->width = width;
    stream->codecpar->height = height;
    if (headerSize > 0) {
        stream->codecpar->extradata = static_cast<uint8_t *>(av_mallocz(headerSize + AV_INPUT_BUFFER_PADDING_SIZE));
        if (stream->codecpar->extradata != nullptr) {
            std::memcpy(stream->codecpar->extradata, header, headerSize);
            stream->codecpar->extradata_size = static_cast<int>(headerSize);
        }
    }
    SetSubtitleStreamIndex(media, -1);
    media->stream->format.reset(format);
    SetSubtitleStreamIndex(media, 0);
    media->subtitle_render = 1;
    media->status = kStatusPlaying;

    PacketHolder packet(av_packet_alloc());
    int32_t angle = 0;
    double last = 0.0;
    int queued = 0;
    while (packet && in.more()) {
        const size_t length = in.u16();
        const int64_t start = static_cast<int64_t>(in.u16()) * 10;
        const int64_t duration = static_cast<int64_t>(in.u16()) * 10;
        const uint8_t *bytes = nullptr;
        const size_t count = in.take(length, &bytes);
        if (av_new_packet(packet.get(), static_cast<int>(count)) != 0) {
            break;
        }
        if (count > 0) {
            std::memcpy(packet->data, bytes, count);
        }
        packet->stream_index = 0;
        packet->pts = packet->dts = start;
        packet->duration = duration;
        if (PacketQueuePut(media, &media->stream->subtitle_queue, packet.get()) != 0) {
            av_packet_unref(packet.get());
        }
        last = static_cast<double>(start) / 1000.0;
        // Pictures now and then, in the middle of what was queued.
        if (++queued % 4 == 0) {
            DrawAt(media, last + 0.005, angle);
            angle = angle == 0 ? 90 : 0;
        }
    }
    DrawAt(media, last + 0.005, angle);
    DrawAt(media, last + 0.5, 0);

    media->status = kStatusIdle;
    media->subtitle_render = 0;
    SetSubtitleStreamIndex(media, -1);
    PacketQueueFlush(&media->stream->subtitle_queue);
    return 0;
}
