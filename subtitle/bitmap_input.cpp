// The bitmap input of the renderer: the pictures a bitmap subtitle stream's
// decoder gives, kept within budget.
#include "subtitle/bitmap_input.h"

#include <cstring>

namespace {

// The size a bitmap codec places its rectangles in when it states none.
void DefaultBitmapFrame(AVCodecID id, int32_t *width, int32_t *height) {
    if (id == AV_CODEC_ID_HDMV_PGS_SUBTITLE) {
        *width = 1920;
        *height = 1080;
    } else {
        *width = 720;
        *height = 576;
    }
}

// Forgets the bitmap subtitle at index i.
void DropBitmap(SubtitleRenderer *r, size_t i) {
    r->bitmap_bytes -= r->bitmaps[i].bytes;
    r->bitmaps.erase(r->bitmaps.begin() + static_cast<ptrdiff_t>(i));
    ++r->content;
}

// Keeps a decoded bitmap subtitle within the budget: those that ended well
// before the current time go first, then those that end first, so that the
// newest stay. One larger than the whole budget is not kept.
void KeepBitmap(SubtitleRenderer *r, BitmapSubtitle entry) {
    if (entry.bytes > kMaxBitmapBytes) {
        return;
    }
    // The earlier of the picture's time and the new one's start: right after
    // a seek back the last picture's time is still the old one.
    const int64_t now = PruneTime(r, entry.start_ms);
    for (size_t i = r->bitmaps.size(); i-- > 0;) {
        if (r->bitmaps[i].end_ms < now - kEndedKeepMs) {
            DropBitmap(r, i);
        }
    }
    while (!r->bitmaps.empty() &&
           (r->bitmap_bytes + entry.bytes > kMaxBitmapBytes || r->bitmaps.size() >= kMaxBitmapSubtitles)) {
        size_t first = 0;
        for (size_t i = 1; i < r->bitmaps.size(); ++i) {
            if (r->bitmaps[i].end_ms < r->bitmaps[first].end_ms) {
                first = i;
            }
        }
        DropBitmap(r, first);
    }
    entry.id = ++r->bitmap_ids;
    r->bitmap_bytes += entry.bytes;
    r->bitmaps.push_back(std::move(entry));
    ++r->content;
}

}  // namespace

bool IsBitmapCodec(AVCodecID id) {
    return id == AV_CODEC_ID_DVD_SUBTITLE || id == AV_CODEC_ID_HDMV_PGS_SUBTITLE || id == AV_CODEC_ID_DVB_SUBTITLE;
}

void DecodeBitmapPacket(SubtitleRenderer *r, AVCodecContext *decoder, AVPacket *packet, AVRational timeBase,
                        double offsetSeconds) {
    AVSubtitle subtitle{};
    int got = 0;
    if (avcodec_decode_subtitle2(decoder, &subtitle, &got, packet) < 0 || got == 0) {
        return;
    }
    int64_t base = 0;
    if (subtitle.pts != AV_NOPTS_VALUE) {
        base = static_cast<int64_t>(std::llround(static_cast<double>(subtitle.pts) / 1000.0 - offsetSeconds * 1000.0));
    } else if (packet->pts != AV_NOPTS_VALUE) {
        base = PacketTimeMs(packet->pts, timeBase, offsetSeconds);
    } else {
        avsubtitle_free(&subtitle);
        return;
    }
    BitmapSubtitle entry;
    entry.start_ms = base + subtitle.start_display_time;
    if (subtitle.end_display_time > subtitle.start_display_time && subtitle.end_display_time != UINT32_MAX) {
        entry.end_ms = base + subtitle.end_display_time;
    }
    // One that stays until the next ends where the next begins.
    for (BitmapSubtitle &earlier : r->bitmaps) {
        if (earlier.end_ms == INT64_MAX && earlier.start_ms < entry.start_ms) {
            earlier.end_ms = entry.start_ms;
        }
    }
    const bool known = std::any_of(r->bitmaps.begin(), r->bitmaps.end(),
                                   [&entry](const BitmapSubtitle &b) { return b.start_ms == entry.start_ms; });
    entry.frame_width = decoder->width;
    entry.frame_height = decoder->height;
    if (entry.frame_width <= 0 || entry.frame_height <= 0 || entry.frame_width > kMaxBitmapFrame ||
        entry.frame_height > kMaxBitmapFrame) {
        DefaultBitmapFrame(decoder->codec_id, &entry.frame_width, &entry.frame_height);
    }
    for (unsigned i = 0; i < subtitle.num_rects && !known && entry.bytes <= kMaxBitmapBytes; ++i) {
        const AVSubtitleRect *rect = subtitle.rects[i];
        if (rect == nullptr || rect->type != SUBTITLE_BITMAP || rect->w <= 0 || rect->h <= 0 ||
            rect->data[0] == nullptr || rect->data[1] == nullptr || rect->nb_colors <= 0 ||
            rect->linesize[0] < rect->w) {
            continue;
        }
        // Only the part inside the frame can be shown.
        const int64_t x0 = std::max<int64_t>(0, rect->x);
        const int64_t y0 = std::max<int64_t>(0, rect->y);
        const int64_t x1 = std::min<int64_t>(entry.frame_width, static_cast<int64_t>(rect->x) + rect->w);
        const int64_t y1 = std::min<int64_t>(entry.frame_height, static_cast<int64_t>(rect->y) + rect->h);
        if (x0 >= x1 || y0 >= y1) {
            continue;
        }
        BitmapRect out;
        out.x = static_cast<int32_t>(x0);
        out.y = static_cast<int32_t>(y0);
        out.w = static_cast<int32_t>(x1 - x0);
        out.h = static_cast<int32_t>(y1 - y0);
        std::memcpy(out.palette, rect->data[1],
                    sizeof(uint32_t) * static_cast<size_t>(std::min(rect->nb_colors, 256)));
        out.indices.resize(static_cast<size_t>(out.w) * out.h);
        for (int32_t y = 0; y < out.h; ++y) {
            const uint8_t *row = rect->data[0] + static_cast<ptrdiff_t>(y0 - rect->y + y) * rect->linesize[0] +
                                 (x0 - rect->x);
            std::memcpy(&out.indices[static_cast<size_t>(y) * out.w], row, static_cast<size_t>(out.w));
        }
        entry.bytes += out.indices.size() + sizeof out;
        entry.rects.push_back(std::move(out));
    }
    avsubtitle_free(&subtitle);
    if (known || entry.rects.empty()) {
        return;
    }
    KeepBitmap(r, std::move(entry));
}
