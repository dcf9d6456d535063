#include "subtitle/subtitle_renderer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

extern "C" {
#include <ass/ass.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "core/packet_queue.h"
#include "platform/files.h"
#include "subtitle/subtitle_file.h"

namespace {

// Bounds that keep a hostile subtitle from costing without end: the bytes of
// a subtitle file read, the bytes of one event's text, the events kept, the
// bitmap subtitles kept and the bytes of their pictures.
constexpr size_t kMaxSubtitleBytes = 64u << 20;
constexpr size_t kMaxEventBytes = 8192;
constexpr size_t kMaxEvents = 50000;
constexpr size_t kMaxEventTextBytes = 32u << 20;
// A stream's events are looked over for ended ones once they are this many
// and then each time their count has doubled.
constexpr size_t kFirstEventPrune = 256;
constexpr size_t kMaxBitmapSubtitles = 256;
constexpr size_t kMaxBitmapBytes = 32u << 20;
// The largest frame a bitmap stream may declare for its rectangles.
constexpr int32_t kMaxBitmapFrame = 8192;
// A subtitle that ended this long before the current time is forgotten: a
// seek back reads it again.
constexpr int64_t kEndedKeepMs = 5000;
// A text line without a stated duration.
constexpr int64_t kDefaultDurationMs = 5000;

// One rectangle of a bitmap subtitle: an 8-bit index per pixel and the
// palette of straight 0xAARRGGBB colours they index (unused entries clear).
struct BitmapRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    std::vector<uint8_t> indices;
    uint32_t palette[256] = {};
};

struct BitmapSubtitle {
    uint64_t id = 0;
    int64_t start_ms = 0;
    int64_t end_ms = INT64_MAX;     // INT64_MAX: until the next one
    int32_t frame_width = 0;        // the size the rectangles are placed in
    int32_t frame_height = 0;
    size_t bytes = 0;               // what its rectangles hold
    std::vector<BitmapRect> rects;
};

// The style values of a track style that the host's record may override.
struct OriginalStyle {
    std::string font_name;
    bool has_font_name = false;
    double font_size = 0.0;
    uint32_t primary = 0;
    uint32_t outline_colour = 0;
    uint32_t back = 0;
    double outline = 0.0;
    double shadow = 0.0;
    int margin_v = 0;
};

struct EventKey {
    uint64_t hash = 0;
    size_t bytes = 0;
};

struct TargetState {
    ASS_Renderer *ass = nullptr;
    // The sizes of the last overlay.
    int32_t width = 0;
    int32_t height = 0;
    int32_t storage_width = 0;
    int32_t storage_height = 0;
    // The sizes libass's renderer holds: it is made only once there is text
    // to lay out, perhaps long after the target was first sized.
    int32_t ass_width = 0;
    int32_t ass_height = 0;
    int32_t ass_storage_width = 0;
    int32_t ass_storage_height = 0;
    uint64_t content = 0;              // content generation of the last overlay
    std::vector<uint64_t> bitmaps;     // bitmap subtitles in the last overlay
    std::vector<int> events;           // text events in the last overlay, none of them animated
    bool valid = false;                // last holds this target's overlay
    SubtitleOverlay last;
};

struct FormatCloser {
    void operator()(AVFormatContext *format) const { avformat_close_input(&format); }
};

// The bytes an AVIOContext reads from.
struct MemoryReader {
    const uint8_t *data = nullptr;
    int64_t size = 0;
    int64_t position = 0;
};

int ReadMemory(void *opaque, uint8_t *buffer, int size) {
    auto *reader = static_cast<MemoryReader *>(opaque);
    const int64_t left = reader->size - reader->position;
    if (left <= 0) {
        return AVERROR_EOF;
    }
    const int count = static_cast<int>(std::min<int64_t>(left, size));
    std::memcpy(buffer, reader->data + reader->position, static_cast<size_t>(count));
    reader->position += count;
    return count;
}

int64_t SeekMemory(void *opaque, int64_t offset, int whence) {
    auto *reader = static_cast<MemoryReader *>(opaque);
    if ((whence & AVSEEK_SIZE) != 0) {
        return reader->size;
    }
    int64_t target = offset;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        target = reader->position + offset;
        break;
    case SEEK_END:
        target = reader->size + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (target < 0 || target > reader->size) {
        return AVERROR(EINVAL);
    }
    reader->position = target;
    return target;
}

void DropLibassMessage(int, const char *, va_list, void *) {}

uint32_t AssColour(uint32_t hostColour) {
    const uint32_t r = hostColour & 0xFF;
    const uint32_t g = (hostColour >> 8) & 0xFF;
    const uint32_t b = (hostColour >> 16) & 0xFF;
    const uint32_t a = (hostColour >> 24) & 0xFF;
    return (r << 24) | (g << 16) | (b << 8) | a;
}

bool IsTextCodec(AVCodecID id) {
    return id == AV_CODEC_ID_SUBRIP || id == AV_CODEC_ID_SRT || id == AV_CODEC_ID_ASS || id == AV_CODEC_ID_SSA ||
           id == AV_CODEC_ID_MOV_TEXT || id == AV_CODEC_ID_WEBVTT || id == AV_CODEC_ID_TEXT;
}

bool IsBitmapCodec(AVCodecID id) {
    return id == AV_CODEC_ID_DVD_SUBTITLE || id == AV_CODEC_ID_HDMV_PGS_SUBTITLE || id == AV_CODEC_ID_DVB_SUBTITLE;
}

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

// Cuts text to at most limit bytes without splitting a UTF-8 sequence.
size_t Utf8Cut(const char *text, size_t length, size_t limit) {
    if (length <= limit) {
        return length;
    }
    size_t cut = limit;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return cut;
}

// Reads a number at text[*i] ([-+]digits[.digits]); false when none is there.
bool ReadNumber(const std::string &text, size_t *i, double *value) {
    size_t end = *i;
    if (end < text.size() && (text[end] == '-' || text[end] == '+')) {
        ++end;
    }
    const size_t digits = end;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) {
        ++end;
    }
    if (end == digits) {
        return false;
    }
    *value = std::strtod(text.substr(*i, end - *i).c_str(), nullptr);
    *i = end;
    return true;
}

void AppendNumber(std::string *out, double value) {
    char number[32];
    std::snprintf(number, sizeof number, "%.6g", value);
    *out += number;
}

// Copies text from *i, every number in it clamped to +-limit, up to a stop
// character (not copied; the end of the text when none).
void CopyClampingNumbers(const std::string &text, size_t *i, char stop, double limit, std::string *out) {
    while (*i < text.size() && text[*i] != stop) {
        double value = 0.0;
        const char c = text[*i];
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
            const size_t start = *i;
            if (ReadNumber(text, i, &value)) {
                AppendNumber(out, std::clamp(value, -limit, limit));
                continue;
            }
            *i = start;
        }
        *out += c;
        ++*i;
    }
}

// The tags whose arguments make libass's bitmaps grow without bound, with
// the largest value kept (as a multiple of the script's height when the
// factor is negative). Longer names first, so that "fscx" is not read as "fs".
struct TagLimit {
    const char *name;
    double limit;
};
constexpr TagLimit kTagLimits[] = {
    {"fscx", 300.0}, {"fscy", 300.0}, {"fsp", -1.0}, {"fs", -1.0},
    {"xbord", -0.125}, {"ybord", -0.125}, {"bord", -0.125},
    {"xshad", -0.125}, {"yshad", -0.125}, {"shad", -0.125},
    {"blur", 100.0}, {"be", 100.0}, {"p", 8.0},
};

// The event's text with the sizes its override tags and drawings ask for
// kept within bounds that a picture can show: a huge outline, font or
// drawing would have libass allocate gigabytes.
std::string BoundEventText(const std::string &text, double scriptWidth, double scriptHeight) {
    const double coordinateLimit = 4.0 * std::max(scriptWidth, scriptHeight);
    std::string out;
    out.reserve(text.size());
    bool drawing = false;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '{') {
            if (drawing) {
                CopyClampingNumbers(text, &i, '{', coordinateLimit, &out);
            } else {
                out += text[i++];
            }
            continue;
        }
        const size_t close = text.find('}', i);
        if (close == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        const std::string block = text.substr(i + 1, close - i - 1);
        out += '{';
        size_t k = 0;
        while (k < block.size()) {
            if (block[k] != '\\') {
                out += block[k++];
                continue;
            }
            out += block[k++];
            const TagLimit *tag = nullptr;
            for (const TagLimit &candidate : kTagLimits) {
                if (block.compare(k, std::strlen(candidate.name), candidate.name) == 0) {
                    tag = &candidate;
                    break;
                }
            }
            if (block.compare(k, 4, "clip") == 0 || block.compare(k, 5, "iclip") == 0) {
                const size_t open = block.find('(', k);
                if (open != std::string::npos) {
                    out.append(block, k, open + 1 - k);
                    k = open + 1;
                    CopyClampingNumbers(block, &k, ')', coordinateLimit, &out);
                }
                continue;
            }
            if (tag == nullptr) {
                continue;
            }
            const size_t nameLength = std::strlen(tag->name);
            out.append(block, k, nameLength);
            k += nameLength;
            double value = 0.0;
            if (ReadNumber(block, &k, &value)) {
                const double limit = tag->limit < 0.0 ? -tag->limit * scriptHeight : tag->limit;
                value = std::clamp(value, tag->name[0] == 'p' ? 0.0 : -limit, limit);
                AppendNumber(&out, value);
                if (tag->name[0] == 'p' && nameLength == 1) {
                    drawing = value > 0.0;
                }
            }
        }
        out += '}';
        i = close + 1;
    }
    return out;
}

// Premultiplied B, G, R, A source over the destination pixel.
inline void Over(uint8_t *dst, uint32_t b, uint32_t g, uint32_t r, uint32_t a) {
    const uint32_t keep = 255 - a;
    dst[0] = static_cast<uint8_t>(b + (dst[0] * keep + 127) / 255);
    dst[1] = static_cast<uint8_t>(g + (dst[1] * keep + 127) / 255);
    dst[2] = static_cast<uint8_t>(r + (dst[2] * keep + 127) / 255);
    dst[3] = static_cast<uint8_t>(a + (dst[3] * keep + 127) / 255);
}

}  // namespace

struct SubtitleRenderer {
    std::mutex mutex;
    ASS_Library *library = nullptr;
    ASS_Track *track = nullptr;
    bool libass_failed = false;
    TargetState targets[2];

    // The recorded state last taken up.
    bool state_seen = false;
    uint32_t revision = 0;
    int32_t kind = 0;
    std::string path;
    std::vector<uint8_t> memory;
    int32_t stream_index = -1;
    SubtitleStyleInfo style{};
    int32_t style_given = 0;

    // Styles of the track as the subtitle gave them, and the picture height
    // the host's sizes were last converted for.
    std::vector<OriginalStyle> originals;
    int32_t styled_height = 0;
    bool restyle = true;

    // The chosen stream's decoder; failed streams are not tried again.
    CodecContextHolder decoder;
    int32_t decoder_stream = -1;
    bool decoder_failed = false;
    AVRational time_base{0, 1};
    // Hashes of the events kept, the hash and text bytes of each event of the
    // track by its index, and their sum.
    std::unordered_set<uint64_t> seen_events;
    std::vector<EventKey> event_keys;
    size_t event_bytes = 0;
    size_t prune_at = kFirstEventPrune;
    int64_t read_order = 0;
    std::vector<BitmapSubtitle> bitmaps;
    size_t bitmap_bytes = 0;
    uint64_t bitmap_ids = 0;

    uint64_t content = 1;              // raised by every change of what is drawn
    double picture_time = 0.0;         // seconds on the media's scale
    bool have_picture_time = false;
    bool preview = false;              // a preview picture's own time is in force
    double preview_time = 0.0;

    ~SubtitleRenderer() {
        for (TargetState &target : targets) {
            if (target.ass != nullptr) {
                ass_renderer_done(target.ass);
            }
        }
        if (track != nullptr) {
            ass_free_track(track);
        }
        if (library != nullptr) {
            ass_library_done(library);
        }
    }
};

void SubtitleRendererDeleter::operator()(SubtitleRenderer *renderer) const { delete renderer; }

SubtitleRenderer *CreateSubtitleRenderer() { return new (std::nothrow) SubtitleRenderer; }

namespace {

bool EnsureTrack(SubtitleRenderer *r) {
    if (r->track != nullptr) {
        return true;
    }
    if (r->libass_failed) {
        return false;
    }
    if (r->library == nullptr) {
        r->library = ass_library_init();
        if (r->library == nullptr) {
            r->libass_failed = true;
            return false;
        }
        ass_set_message_cb(r->library, DropLibassMessage, nullptr);
        ass_set_extract_fonts(r->library, 1);
    }
    r->track = ass_new_track(r->library);
    if (r->track == nullptr) {
        r->libass_failed = true;
        return false;
    }
    // Repeated lines are told apart by their hashes here; libass's own check
    // would keep a bit for every line ever read.
    ass_set_check_readorder(r->track, 0);
    return true;
}

// Forgets every event, style and bitmap: a new subtitle source follows.
void ResetContent(SubtitleRenderer *r) {
    if (r->track != nullptr) {
        ass_free_track(r->track);
        r->track = nullptr;
    }
    r->originals.clear();
    r->styled_height = 0;
    r->restyle = true;
    r->decoder.reset();
    r->decoder_stream = -1;
    r->decoder_failed = false;
    r->seen_events.clear();
    r->event_keys.clear();
    r->event_bytes = 0;
    r->prune_at = kFirstEventPrune;
    r->read_order = 0;
    r->bitmaps.clear();
    r->bitmap_bytes = 0;
    ++r->content;
}

uint64_t HashBytes(const char *data, size_t length, uint64_t hash = 1469598103934665603ull) {
    for (size_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<uint8_t>(data[i])) * 1099511628211ull;
    }
    return hash;
}

// Brings the keys up to the track's events: a codec header may hold events
// of its own.
void SyncEventKeys(SubtitleRenderer *r) {
    const size_t count = static_cast<size_t>(std::max(0, r->track->n_events));
    while (r->event_keys.size() > count) {
        r->event_bytes -= r->event_keys.back().bytes;
        r->event_keys.pop_back();
    }
    while (r->event_keys.size() < count) {
        const char *text = r->track->events[r->event_keys.size()].Text;
        const size_t bytes = text != nullptr ? std::strlen(text) : 0;
        r->event_keys.push_back(EventKey{0, bytes});
        r->event_bytes += bytes;
    }
}

// Frees the track's events for which drop holds and closes the gaps.
template <typename Drop>
void RemoveEvents(SubtitleRenderer *r, Drop drop) {
    ASS_Track *track = r->track;
    int kept = 0;
    for (int i = 0; i < track->n_events; ++i) {
        const EventKey key = r->event_keys[static_cast<size_t>(i)];
        if (drop(track->events[i])) {
            ass_free_event(track, i);
            r->seen_events.erase(key.hash);
            r->event_bytes -= key.bytes;
            continue;
        }
        if (kept != i) {
            track->events[kept] = track->events[i];
            r->event_keys[static_cast<size_t>(kept)] = key;
        }
        ++kept;
    }
    if (kept != track->n_events) {
        track->n_events = kept;
        r->event_keys.resize(static_cast<size_t>(kept));
        ++r->content;
    }
}

// Makes room for one more event of a stream: events that ended well before
// the current time go (a seek back reads them again), and beyond the bounds
// the quarter that ends first.
// The time before which what has ended may go, for a subtitle starting at
// start_ms: the shown picture's, or the new one's start when that is earlier
// (after a seek back, what was just read stays).
int64_t PruneTime(const SubtitleRenderer *r, int64_t start_ms) {
    return r->have_picture_time ? std::min<int64_t>(std::llround(r->picture_time * 1000.0), start_ms) : start_ms;
}

void MakeRoomForEvent(SubtitleRenderer *r, int64_t start_ms) {
    // The earlier of the picture's time and the new event's start: right
    // after a seek back the last picture's time is still the old one.
    const int64_t now = PruneTime(r, start_ms);
    if (static_cast<size_t>(r->track->n_events) >= r->prune_at) {
        RemoveEvents(r, [now](const ASS_Event &event) { return event.Start + event.Duration < now - kEndedKeepMs; });
        r->prune_at = std::max(kFirstEventPrune, 2 * static_cast<size_t>(r->track->n_events));
    }
    if (r->track->n_events > 0 && (static_cast<size_t>(r->track->n_events) >= kMaxEvents ||
                                   r->event_bytes + kMaxEventBytes > kMaxEventTextBytes)) {
        std::vector<long long> ends;
        ends.reserve(static_cast<size_t>(r->track->n_events));
        for (int i = 0; i < r->track->n_events; ++i) {
            ends.push_back(r->track->events[i].Start + r->track->events[i].Duration);
        }
        auto quarter = ends.begin() + static_cast<ptrdiff_t>(ends.size() / 4);
        std::nth_element(ends.begin(), quarter, ends.end());
        const long long cut = *quarter;
        RemoveEvents(r, [cut](const ASS_Event &event) { return event.Start + event.Duration <= cut; });
    }
}

// Adds one event of a decoder's ASS line ("ReadOrder,Layer,Style,...,Text").
// The line's read order is replaced by one of ours: a line read again after a
// seek is the same event and is not added twice.
void AddAssEvent(SubtitleRenderer *r, const char *line, int64_t start_ms, int64_t duration_ms) {
    if (line == nullptr || r->track == nullptr) {
        return;
    }
    const char *rest = std::strchr(line, ',');
    if (rest == nullptr) {
        return;
    }
    ++rest;
    const size_t length = Utf8Cut(rest, std::strlen(rest), kMaxEventBytes);
    const std::string timing = std::to_string(start_ms) + "," + std::to_string(duration_ms) + ",";
    const uint64_t hash = HashBytes(rest, length, HashBytes(timing.data(), timing.size()));
    if (r->seen_events.count(hash) != 0) {
        return;
    }
    SyncEventKeys(r);
    // A stream's packets keep coming; a file's events were all read at once
    // and are kept up to the bounds.
    if (r->kind <= 0) {
        MakeRoomForEvent(r, start_ms);
    }
    if (static_cast<size_t>(r->track->n_events) >= kMaxEvents || r->event_bytes + length > kMaxEventTextBytes) {
        return;
    }
    const double scriptWidth = r->track->PlayResX > 0 ? r->track->PlayResX : 384;
    const double scriptHeight = r->track->PlayResY > 0 ? r->track->PlayResY : 288;
    std::string chunk = std::to_string(r->read_order++ % INT_MAX) + "," +
                        BoundEventText(std::string(rest, length), scriptWidth, scriptHeight);
    const int before = r->track->n_events;
    ass_process_chunk(r->track, &chunk[0], static_cast<int>(chunk.size()), start_ms, duration_ms);
    if (r->track->n_events == before + 1) {
        const char *text = r->track->events[before].Text;
        const size_t bytes = text != nullptr ? std::strlen(text) : 0;
        r->seen_events.insert(hash);
        r->event_keys.push_back(EventKey{hash, bytes});
        r->event_bytes += bytes;
    }
    SyncEventKeys(r);
    ++r->content;
}

int64_t PacketTimeMs(int64_t timestamp, AVRational timeBase, double offsetSeconds) {
    return static_cast<int64_t>(std::llround((static_cast<double>(timestamp) * av_q2d(timeBase) - offsetSeconds) * 1000.0));
}

void DecodeTextPacket(SubtitleRenderer *r, AVCodecContext *decoder, AVPacket *packet, AVRational timeBase,
                      double offsetSeconds) {
    const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (stamp == AV_NOPTS_VALUE || timeBase.num <= 0 || timeBase.den <= 0) {
        return;
    }
    AVSubtitle subtitle{};
    int got = 0;
    if (avcodec_decode_subtitle2(decoder, &subtitle, &got, packet) < 0 || got == 0) {
        return;
    }
    const int64_t start = PacketTimeMs(stamp, timeBase, offsetSeconds);
    int64_t duration = 0;
    if (packet->duration > 0) {
        duration = static_cast<int64_t>(std::llround(static_cast<double>(packet->duration) * av_q2d(timeBase) * 1000.0));
    } else if (subtitle.end_display_time > subtitle.start_display_time && subtitle.end_display_time != UINT32_MAX) {
        duration = subtitle.end_display_time - subtitle.start_display_time;
    }
    if (duration <= 0) {
        duration = kDefaultDurationMs;
    }
    for (unsigned i = 0; i < subtitle.num_rects; ++i) {
        const AVSubtitleRect *rect = subtitle.rects[i];
        if (rect != nullptr && rect->ass != nullptr) {
            AddAssEvent(r, rect->ass, start, duration);
        }
    }
    avsubtitle_free(&subtitle);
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

// Opens the decoder of a subtitle stream; null when there is none.
CodecContextHolder OpenDecoder(const AVCodecParameters *parameters, AVRational timeBase) {
    const AVCodec *codec = avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr) {
        return nullptr;
    }
    CodecContextHolder decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), parameters) < 0) {
        return nullptr;
    }
    decoder->pkt_timebase = timeBase;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        return nullptr;
    }
    return decoder;
}

void TakeHeader(SubtitleRenderer *r, const AVCodecContext *decoder) {
    if (decoder->subtitle_header != nullptr && decoder->subtitle_header_size > 0) {
        ass_process_codec_private(r->track, reinterpret_cast<char *>(decoder->subtitle_header),
                                  decoder->subtitle_header_size);
    }
}

// Turns subtitle text (SRT, ASS or SSA bytes) into the track's events through
// FFmpeg's demuxer and decoder of its kind; other formats FFmpeg recognises
// in the bytes are taken too.
void LoadText(SubtitleRenderer *r, const std::vector<uint8_t> &bytes, int32_t kind) {
    if (bytes.empty() || !EnsureTrack(r)) {
        return;
    }
    const AVInputFormat *formats[2] = {av_find_input_format(kind == kSubtitleSrt ? "srt" : "ass"), nullptr};
    for (const AVInputFormat *format : formats) {
        MemoryReader reader{bytes.data(), static_cast<int64_t>(bytes.size()), 0};
        constexpr int kBufferBytes = 32768;
        auto *buffer = static_cast<uint8_t *>(av_malloc(kBufferBytes));
        if (buffer == nullptr) {
            return;
        }
        AVIOContext *io = avio_alloc_context(buffer, kBufferBytes, 0, &reader, ReadMemory, nullptr, SeekMemory);
        if (io == nullptr) {
            av_free(buffer);
            return;
        }
        AVFormatContext *raw = avformat_alloc_context();
        bool opened = false;
        if (raw != nullptr) {
            raw->pb = io;
            raw->flags |= AVFMT_FLAG_CUSTOM_IO;
            // A failed open frees the context.
            opened = avformat_open_input(&raw, nullptr, format, nullptr) >= 0;
        }
        std::unique_ptr<AVFormatContext, FormatCloser> input(opened ? raw : nullptr);
        int index = -1;
        for (unsigned i = 0; input && i < input->nb_streams; ++i) {
            if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE &&
                IsTextCodec(input->streams[i]->codecpar->codec_id)) {
                index = static_cast<int>(i);
                break;
            }
        }
        CodecContextHolder decoder;
        if (index >= 0) {
            decoder = OpenDecoder(input->streams[index]->codecpar, input->streams[index]->time_base);
        }
        if (decoder) {
            TakeHeader(r, decoder.get());
            const AVRational timeBase = input->streams[index]->time_base;
            PacketHolder packet(av_packet_alloc());
            while (packet && av_read_frame(input.get(), packet.get()) >= 0) {
                if (packet->stream_index == index) {
                    DecodeTextPacket(r, decoder.get(), packet.get(), timeBase, 0.0);
                }
                av_packet_unref(packet.get());
            }
        }
        input.reset();
        av_freep(&io->buffer);
        avio_context_free(&io);
        if (decoder) {
            return;
        }
    }
}

// Takes up a change of the recorded subtitle state: a new source is loaded
// (a file or in-memory text at once; a stream's packets as they come), a new
// style only restyles.
void TakeUpChanges(SubtitleRenderer *r, MediaCtx *media) {
    const uint32_t revision = media->subtitle_revision.load();
    if (r->state_seen && revision == r->revision) {
        return;
    }
    int32_t kind = 0;
    std::string path;
    std::vector<uint8_t> memory;
    int32_t streamIndex = -1;
    SubtitleStyleInfo style{};
    int32_t styleGiven = 0;
    {
        std::lock_guard<std::mutex> lock(media->subtitle_param_mutex);
        kind = media->subtitle_kind.load();
        path.assign(media->subtitle_path, strnlen(media->subtitle_path, sizeof media->subtitle_path));
        if (media->subtitle_memory && media->subtitle_memory_size > 0 && path.compare(0, 3, "0x:") == 0) {
            memory.assign(media->subtitle_memory.get(), media->subtitle_memory.get() + media->subtitle_memory_size);
        }
        streamIndex = media->subtitle_stream_index.load();
        style = media->subtitle_style;
        styleGiven = media->subtitle_style_given;
    }
    const bool sameSource = r->state_seen && kind == r->kind && path == r->path && memory == r->memory &&
                            streamIndex == r->stream_index;
    const bool sameStyle = styleGiven == r->style_given && std::memcmp(&style, &r->style, sizeof style) == 0;
    r->state_seen = true;
    r->revision = revision;
    if (sameSource && !sameStyle) {
        r->style = style;
        r->style_given = styleGiven;
        r->restyle = true;
        ++r->content;
        return;
    }
    r->kind = kind;
    r->path = path;
    r->memory = memory;
    r->stream_index = streamIndex;
    r->style = style;
    r->style_given = styleGiven;
    ResetContent(r);
    if (kind > 0) {
        if (!memory.empty()) {
            LoadText(r, memory, kind);
        } else if (!path.empty()) {
            std::string bytes;
            if (PlatformReadFile(path.c_str(), kMaxSubtitleBytes, &bytes)) {
                LoadText(r, std::vector<uint8_t>(bytes.begin(), bytes.end()), kind);
            }
        }
    }
}

// On a thread for which the source stays open: opens the chosen stream's
// decoder when needed and decodes what the subtitle queue holds.
void TakeQueuedPackets(SubtitleRenderer *r, MediaCtx *media) {
    if (r->kind > 0 || r->stream_index < 0 || r->decoder_failed) {
        return;
    }
    StreamState *is = media->stream.get();
    if (is == nullptr || !is->format || is->subtitle_queue.initialised.load() == 0) {
        return;
    }
    AVFormatContext *format = is->format.get();
    if (!r->decoder) {
        const int32_t index = r->stream_index;
        if (index >= static_cast<int32_t>(format->nb_streams) ||
            format->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) {
            r->decoder_failed = true;
            return;
        }
        const AVStream *stream = format->streams[index];
        const AVCodecID id = stream->codecpar->codec_id;
        if ((!IsTextCodec(id) && !IsBitmapCodec(id)) || !EnsureTrack(r)) {
            r->decoder_failed = true;
            return;
        }
        r->decoder = OpenDecoder(stream->codecpar, stream->time_base);
        if (!r->decoder) {
            r->decoder_failed = true;
            return;
        }
        r->decoder_stream = index;
        r->time_base = stream->time_base;
        if (IsTextCodec(id)) {
            TakeHeader(r, r->decoder.get());
        }
    }
    const bool text = IsTextCodec(r->decoder->codec_id);
    const double start = media->start_time.load();
    PacketHolder packet(av_packet_alloc());
    while (packet && PacketQueueGet(&is->subtitle_queue, packet.get()) == 1) {
        if (!IsFlushMarker(media, packet.get()) && packet->stream_index == r->decoder_stream) {
            if (text) {
                DecodeTextPacket(r, r->decoder.get(), packet.get(), r->time_base, start);
            } else {
                DecodeBitmapPacket(r, r->decoder.get(), packet.get(), r->time_base, start);
            }
        }
        av_packet_unref(packet.get());
    }
}

// Sets the track's styles from the subtitle's own, then overrides the groups
// the host gave. Sizes are pixels of the shown picture, converted to the
// script's units.
void ApplyStyle(SubtitleRenderer *r, int32_t shownHeight) {
    ASS_Track *track = r->track;
    if (track == nullptr || shownHeight <= 0) {
        return;
    }
    if (!r->restyle && r->styled_height == shownHeight && r->originals.size() == static_cast<size_t>(track->n_styles)) {
        return;
    }
    for (int i = static_cast<int>(r->originals.size()); i < track->n_styles; ++i) {
        const ASS_Style &s = track->styles[i];
        OriginalStyle o;
        o.has_font_name = s.FontName != nullptr;
        o.font_name = s.FontName != nullptr ? s.FontName : "";
        o.font_size = s.FontSize;
        o.primary = s.PrimaryColour;
        o.outline_colour = s.OutlineColour;
        o.back = s.BackColour;
        o.outline = s.Outline;
        o.shadow = s.Shadow;
        o.margin_v = s.MarginV;
        r->originals.push_back(std::move(o));
    }
    const SubtitleStyleInfo &host = r->style;
    const bool given = r->style_given != 0;
    const double scriptWidth = track->PlayResX > 0 ? track->PlayResX : 384;
    const double scriptHeight = track->PlayResY > 0 ? track->PlayResY : 288;
    const double scale = scriptHeight / static_cast<double>(shownHeight);
    for (int i = 0; i < track->n_styles; ++i) {
        ASS_Style &s = track->styles[i];
        const OriginalStyle &o = r->originals[static_cast<size_t>(i)];
        const bool family = given && host.bFontFamily != 0 && host.szFontFamily[0] != '\0';
        const char *name = family ? host.szFontFamily : (o.has_font_name ? o.font_name.c_str() : nullptr);
        char *copy = name != nullptr ? strdup(name) : nullptr;
        if (name == nullptr || copy != nullptr) {
            std::free(s.FontName);
            s.FontName = copy;
        }
        s.FontSize = given && host.bFontSize != 0 && host.nFontSize > 0 ? host.nFontSize * scale : o.font_size;
        s.PrimaryColour = given && host.bFontColor != 0 ? AssColour(host.nFontColor) : o.primary;
        const bool outline = given && host.bOutline != 0 && host.nOutline >= 0;
        s.Outline = outline ? host.nOutline * scale : o.outline;
        s.OutlineColour = outline ? AssColour(host.nOutlineColor) : o.outline_colour;
        const bool shadow = given && host.bShadow != 0 && host.nShadow >= 0;
        s.Shadow = shadow ? host.nShadow * scale : o.shadow;
        s.BackColour = shadow ? AssColour(host.nShadowColor) : o.back;
        s.MarginV = given && host.bMarginV != 0 && host.nMarginV >= 0
                        ? static_cast<int>(std::lround(std::min(host.nMarginV * scale, scriptHeight)))
                        : o.margin_v;
        // Within what a picture can show, as for the events' own tags.
        s.FontSize = std::clamp(s.FontSize, 0.0, scriptHeight);
        s.Outline = std::clamp(s.Outline, 0.0, scriptHeight / 8.0);
        s.Shadow = std::clamp(s.Shadow, 0.0, scriptHeight / 8.0);
        s.ScaleX = std::clamp(s.ScaleX, 0.0, 3.0);
        s.ScaleY = std::clamp(s.ScaleY, 0.0, 3.0);
        s.Spacing = std::clamp(s.Spacing, -scriptWidth, scriptWidth);
        s.Blur = std::clamp(s.Blur, 0.0, 100.0);
    }
    r->restyle = false;
    r->styled_height = shownHeight;
}

// Called by every font set-up before the fonts are scanned (tests only).
std::atomic<SubtitleFontSetupHook> g_font_setup_hook{nullptr};

// libass's layout runs one player at a time in the process: fontconfig and
// harfbuzz publish the tables they share between threads with atomics of
// their own, which the thread checker cannot see. A layout is short next to
// a picture's decoding, so players seldom wait.
std::mutex &LibassLock() {
    static std::mutex lock;
    return lock;
}

// A renderer's font set-up builds a fontconfig configuration of its own and
// scans every font, long on a machine with many fonts or a cold font cache:
// set-ups run one at a time under a lock of their own, which layouts never
// take, so that players already drawing go on meanwhile. What a set-up
// shares with layouts are the tables fontconfig, harfbuzz and FreeType make
// on first use; the process's first set-up makes them by laying a line out,
// with layouts kept out too, before any set-up runs beside a layout.
std::mutex &FontSetupLock() {
    static std::mutex lock;
    return lock;
}
bool g_first_line_laid_out = false;   // guarded by FontSetupLock

// Lays one line out with a renderer whose fonts are set, for the tables the
// font libraries make on the way; false when it could not be tried.
bool LayOutFirstLine(ASS_Library *library, ASS_Renderer *renderer) {
    std::string script =
        "[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Text\n"
        "Dialogue: 0,0:00:00.00,0:00:01.00,Default,Ag\n";
    ASS_Track *track = ass_read_memory(library, &script[0], script.size(), nullptr);
    if (track == nullptr) {
        return false;
    }
    ass_set_frame_size(renderer, 64, 48);
    int change = 0;
    ass_render_frame(renderer, track, 500, &change);
    ass_free_track(track);
    return true;
}

bool EnsureAssRenderer(SubtitleRenderer *r, TargetState *target) {
    if (target->ass != nullptr) {
        return true;
    }
    if (r->library == nullptr || r->libass_failed) {
        return false;
    }
    std::lock_guard<std::mutex> setup(FontSetupLock());
    std::unique_lock<std::mutex> layouts(LibassLock(), std::defer_lock);
    if (!g_first_line_laid_out) {
        layouts.lock();
    }
    target->ass = ass_renderer_init(r->library);
    if (target->ass == nullptr) {
        return false;
    }
    if (SubtitleFontSetupHook hook = g_font_setup_hook.load()) {
        hook(r);
    }
    ass_set_fonts(target->ass, nullptr, "sans-serif", ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);
    ass_set_cache_limits(target->ass, 0, 64);
    if (!g_first_line_laid_out) {
        g_first_line_laid_out = LayOutFirstLine(r->library, target->ass);
    }
    return true;
}

// Composes libass's images and the active bitmap subtitles into the
// target's overlay (premultiplied), cut to the target.
void Compose(const ASS_Image *images, const std::vector<const BitmapSubtitle *> &active, int32_t width,
             int32_t height, SubtitleOverlay *overlay) {
    int32_t left = width;
    int32_t top = height;
    int32_t right = 0;
    int32_t bottom = 0;
    auto extend = [&](int32_t x, int32_t y, int32_t w, int32_t h) {
        const int32_t x0 = std::max(0, x);
        const int32_t y0 = std::max(0, y);
        const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(width, static_cast<int64_t>(x) + w));
        const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(height, static_cast<int64_t>(y) + h));
        if (x0 < x1 && y0 < y1) {
            left = std::min(left, x0);
            top = std::min(top, y0);
            right = std::max(right, x1);
            bottom = std::max(bottom, y1);
        }
    };
    for (const ASS_Image *image = images; image != nullptr; image = image->next) {
        if ((image->color & 0xFF) != 0xFF) {
            extend(image->dst_x, image->dst_y, image->w, image->h);
        }
    }
    struct Placed {
        const BitmapRect *rect;
        int32_t x, y, w, h;
    };
    std::vector<Placed> placed;
    for (const BitmapSubtitle *subtitle : active) {
        for (const BitmapRect &rect : subtitle->rects) {
            const double sx = static_cast<double>(width) / subtitle->frame_width;
            const double sy = static_cast<double>(height) / subtitle->frame_height;
            Placed p{&rect, static_cast<int32_t>(std::lround(rect.x * sx)), static_cast<int32_t>(std::lround(rect.y * sy)),
                     std::max(1, static_cast<int32_t>(std::lround(rect.w * sx))),
                     std::max(1, static_cast<int32_t>(std::lround(rect.h * sy)))};
            placed.push_back(p);
            extend(p.x, p.y, p.w, p.h);
        }
    }
    overlay->pixels.clear();
    if (left >= right || top >= bottom) {
        overlay->x = overlay->y = overlay->w = overlay->h = 0;
        return;
    }
    overlay->x = left;
    overlay->y = top;
    overlay->w = right - left;
    overlay->h = bottom - top;
    overlay->pixels.assign(static_cast<size_t>(overlay->w) * overlay->h * 4, 0);
    const int32_t ow = overlay->w;
    const int32_t oh = overlay->h;
    for (const Placed &p : placed) {
        for (int32_t y = std::max(p.y, top); y < std::min(p.y + p.h, bottom); ++y) {
            const int32_t sy = static_cast<int32_t>((static_cast<int64_t>(y - p.y) * p.rect->h) / p.h);
            for (int32_t x = std::max(p.x, left); x < std::min(p.x + p.w, right); ++x) {
                const int32_t sx = static_cast<int32_t>((static_cast<int64_t>(x - p.x) * p.rect->w) / p.w);
                const uint32_t c = p.rect->palette[p.rect->indices[static_cast<size_t>(sy) * p.rect->w + sx]];
                const uint32_t a = c >> 24;
                if (a == 0) {
                    continue;
                }
                uint8_t *dst = &overlay->pixels[(static_cast<size_t>(y - top) * ow + (x - left)) * 4];
                Over(dst, (c & 0xFF) * a / 255, ((c >> 8) & 0xFF) * a / 255, ((c >> 16) & 0xFF) * a / 255, a);
            }
        }
    }
    for (const ASS_Image *image = images; image != nullptr; image = image->next) {
        const uint32_t opacity = 255 - (image->color & 0xFF);
        if (opacity == 0) {
            continue;
        }
        const uint32_t r = image->color >> 24;
        const uint32_t g = (image->color >> 16) & 0xFF;
        const uint32_t b = (image->color >> 8) & 0xFF;
        for (int32_t y = 0; y < image->h; ++y) {
            const int32_t ty = image->dst_y + y;
            if (ty < top || ty >= bottom) {
                continue;
            }
            const uint8_t *row = image->bitmap + static_cast<ptrdiff_t>(y) * image->stride;
            for (int32_t x = 0; x < image->w; ++x) {
                const int32_t tx = image->dst_x + x;
                if (tx < left || tx >= right || row[x] == 0) {
                    continue;
                }
                const uint32_t a = row[x] * opacity / 255;
                uint8_t *dst = &overlay->pixels[(static_cast<size_t>(ty - top) * ow + (tx - left)) * 4];
                Over(dst, b * a / 255, g * a / 255, r * a / 255, a);
            }
        }
    }
    (void)oh;
}

// True when an event's picture may change while it shows: effects,
// transforms, moves, fades and karaoke.
bool Animated(const ASS_Event &event) {
    if (event.Effect != nullptr && event.Effect[0] != '\0') {
        return true;
    }
    const char *text = event.Text;
    if (text == nullptr) {
        return false;
    }
    for (const char *tag = std::strchr(text, '\\'); tag != nullptr; tag = std::strchr(tag + 1, '\\')) {
        const char *name = tag + 1;
        if (std::strncmp(name, "t(", 2) == 0 || std::strncmp(name, "move", 4) == 0 ||
            std::strncmp(name, "fad", 3) == 0 || name[0] == 'k' || name[0] == 'K') {
            return true;
        }
    }
    return false;
}

// The events that show at now; false when one of them is animated.
bool StillEvents(const ASS_Track *track, int64_t now, std::vector<int> *events) {
    events->clear();
    for (int i = 0; i < track->n_events; ++i) {
        const ASS_Event &event = track->events[i];
        if (event.Start <= now && now < event.Start + event.Duration) {
            if (Animated(event)) {
                return false;
            }
            events->push_back(i);
        }
    }
    return true;
}

bool Drawable(const MediaCtx *media) {
    const int32_t status = media->status.load();
    return media->subtitle_render.load() != 0 && (status == kStatusPlaying || status == kStatusPaused);
}

// The overlay of a target at the latest picture's time; the target keeps it
// until its next call. changed tells whether it differs from the last one.
const SubtitleOverlay &RenderTarget(SubtitleRenderer *r, SubtitleTarget which, int32_t width, int32_t height,
                                    int32_t storageWidth, int32_t storageHeight, bool drawable, bool *changed) {
    TargetState &target = r->targets[static_cast<int>(which)];
    *changed = false;
    const bool sized = width > 0 && height > 0 && storageWidth > 0 && storageHeight > 0;
    if (!drawable || !sized || !r->have_picture_time) {
        if (!target.valid || target.last.w != 0) {
            *changed = true;
        }
        target.last.x = target.last.y = target.last.w = target.last.h = 0;
        target.last.pixels.clear();
        target.valid = true;
        target.content = 0;
        target.bitmaps.clear();
        return target.last;
    }
    const int64_t now = static_cast<int64_t>(std::llround(r->picture_time * 1000.0));
    bool resized = !target.valid || width != target.width || height != target.height ||
                   storageWidth != target.storage_width || storageHeight != target.storage_height;
    ASS_Image *images = nullptr;
    int assChange = 0;
    if (r->track != nullptr && r->track->n_events > 0 && EnsureAssRenderer(r, &target)) {
        std::lock_guard<std::mutex> shared(LibassLock());
        if (width != target.ass_width || height != target.ass_height) {
            ass_set_frame_size(target.ass, width, height);
            target.ass_width = width;
            target.ass_height = height;
            resized = true;
        }
        if (storageWidth != target.ass_storage_width || storageHeight != target.ass_storage_height) {
            ass_set_storage_size(target.ass, storageWidth, storageHeight);
            target.ass_storage_width = storageWidth;
            target.ass_storage_height = storageHeight;
            resized = true;
        }
        ApplyStyle(r, storageHeight);
        // The same still events as last time at the same sizes: libass
        // would lay them out again only to find no change.
        std::vector<int> events;
        const bool still = StillEvents(r->track, now, &events);
        if (still && !resized && target.content == r->content && events == target.events &&
            r->bitmaps.empty() && target.bitmaps.empty()) {
            return target.last;
        }
        images = ass_render_frame(target.ass, r->track, now, &assChange);
        target.events = still ? std::move(events) : std::vector<int>{-1};
    }
    target.width = width;
    target.height = height;
    target.storage_width = storageWidth;
    target.storage_height = storageHeight;
    std::vector<const BitmapSubtitle *> active;
    std::vector<uint64_t> ids;
    for (const BitmapSubtitle &subtitle : r->bitmaps) {
        if (subtitle.start_ms <= now && now < subtitle.end_ms) {
            active.push_back(&subtitle);
            ids.push_back(subtitle.id);
        }
    }
    if (!resized && assChange == 0 && ids == target.bitmaps && target.content == r->content) {
        return target.last;
    }
    // A new event or style is seen by libass's own comparison; the content
    // generation counts only to be sure after a track was replaced.
    Compose(images, active, width, height, &target.last);
    target.bitmaps = std::move(ids);
    target.content = r->content;
    target.valid = true;
    *changed = true;
    return target.last;
}

double PictureMediaTime(const MediaCtx *media) {
    const StreamState *is = media->stream.get();
    const double speed = media->speed.load();
    const double clock = is != nullptr ? is->video_clock.load() : 0.0;
    return clock * (speed > 0.0 ? speed : 1.0) - media->start_time.load();
}

}  // namespace

void SetSubtitleFontSetupHook(SubtitleFontSetupHook hook) { g_font_setup_hook.store(hook); }

void SubtitleOnPicture(MediaCtx *media, const PictureRecord &picture) {
    if (media == nullptr || media->subtitle_render.load() == 0 || !media->subtitle_renderer) {
        return;
    }
    SubtitleRenderer *r = media->subtitle_renderer.get();
    std::lock_guard<std::mutex> lock(r->mutex);
    TakeUpChanges(r, media);
    TakeQueuedPackets(r, media);
    r->picture_time = r->preview ? r->preview_time : PictureMediaTime(media);
    r->have_picture_time = true;
    if (picture.format != kFrameModeBgra || picture.data == nullptr || picture.width <= 0 || picture.height <= 0 ||
        picture.pitch < picture.width * 4 ||
        static_cast<int64_t>(picture.pitch) * picture.height > picture.size) {
        return;
    }
    // A turn done in the filter graph is in the bytes already.
    int32_t angle = 0;
    int32_t hflip = 0;
    int32_t vflip = 0;
    if (media->orientation_in_graph.load() == 0) {
        angle = ((picture.angle % 360) + 360) % 360;
        hflip = picture.hflip;
        vflip = picture.vflip;
    }
    const bool turned = angle == 90 || angle == 270;
    const int32_t shownWidth = turned ? picture.height : picture.width;
    const int32_t shownHeight = turned ? picture.width : picture.height;
    bool changed = false;
    const SubtitleOverlay &overlay = RenderTarget(r, SubtitleTarget::kPicture, shownWidth, shownHeight, shownWidth,
                                                  shownHeight, Drawable(media), &changed);
    BlendOverlayIntoBgra(overlay, picture.data, picture.width, picture.height, picture.pitch, angle, hflip, vflip);
}

bool SubtitleRenderOverlay(MediaCtx *media, SubtitleTarget target, int32_t width, int32_t height,
                           int32_t pictureWidth, int32_t pictureHeight, SubtitleOverlay *overlay) {
    if (media == nullptr || overlay == nullptr || !media->subtitle_renderer) {
        return false;
    }
    SubtitleRenderer *r = media->subtitle_renderer.get();
    std::lock_guard<std::mutex> lock(r->mutex);
    const bool drawable = Drawable(media);
    if (drawable) {
        TakeUpChanges(r, media);
    }
    bool changed = false;
    const SubtitleOverlay &result =
        RenderTarget(r, target, width, height, pictureWidth, pictureHeight, drawable, &changed);
    if (changed) {
        *overlay = result;
    }
    return changed;
}

void SubtitleDrawOnYuvFrame(MediaCtx *media, AVFrame *frame) {
    if (media == nullptr || frame == nullptr || frame->format != AV_PIX_FMT_YUV420P || !Drawable(media) ||
        !media->subtitle_renderer) {
        return;
    }
    SubtitleRenderer *r = media->subtitle_renderer.get();
    std::lock_guard<std::mutex> lock(r->mutex);
    TakeUpChanges(r, media);
    bool changed = false;
    const SubtitleOverlay &overlay = RenderTarget(r, SubtitleTarget::kPicture, frame->width, frame->height,
                                                  frame->width, frame->height, true, &changed);
    BlendOverlayIntoYuv(overlay, frame);
}

void BlendOverlayIntoBgra(const SubtitleOverlay &overlay, uint8_t *bgra, int32_t width, int32_t height,
                          int32_t pitch, int32_t angle, int32_t hflip, int32_t vflip) {
    if (overlay.w <= 0 || overlay.h <= 0 || bgra == nullptr || width <= 0 || height <= 0) {
        return;
    }
    const bool turned = angle == 90 || angle == 270;
    const int32_t shownWidth = turned ? height : width;
    const int32_t shownHeight = turned ? width : height;
    if (overlay.x < 0 || overlay.y < 0 || overlay.x + overlay.w > shownWidth || overlay.y + overlay.h > shownHeight ||
        overlay.pixels.size() < static_cast<size_t>(overlay.w) * overlay.h * 4) {
        return;
    }
    for (int32_t oy = 0; oy < overlay.h; ++oy) {
        const uint8_t *src = &overlay.pixels[static_cast<size_t>(oy) * overlay.w * 4];
        for (int32_t ox = 0; ox < overlay.w; ++ox, src += 4) {
            const uint32_t a = src[3];
            if (a == 0) {
                continue;
            }
            // From where the pixel is shown back to where it lies in the
            // picture: the mirrors first, then the turn.
            int32_t xs = overlay.x + ox;
            int32_t ys = overlay.y + oy;
            if (vflip != 0) {
                ys = shownHeight - 1 - ys;
            }
            if (hflip != 0) {
                xs = shownWidth - 1 - xs;
            }
            int32_t x = xs;
            int32_t y = ys;
            if (angle == 90) {
                x = ys;
                y = height - 1 - xs;
            } else if (angle == 180) {
                x = width - 1 - xs;
                y = height - 1 - ys;
            } else if (angle == 270) {
                x = width - 1 - ys;
                y = xs;
            }
            uint8_t *dst = bgra + static_cast<ptrdiff_t>(y) * pitch + static_cast<ptrdiff_t>(x) * 4;
            const uint32_t keep = 255 - a;
            dst[0] = static_cast<uint8_t>(src[0] + (dst[0] * keep + 127) / 255);
            dst[1] = static_cast<uint8_t>(src[1] + (dst[1] * keep + 127) / 255);
            dst[2] = static_cast<uint8_t>(src[2] + (dst[2] * keep + 127) / 255);
        }
    }
}

void BlendOverlayIntoYuv(const SubtitleOverlay &overlay, AVFrame *frame) {
    if (overlay.w <= 0 || overlay.h <= 0 || frame == nullptr || frame->format != AV_PIX_FMT_YUV420P ||
        overlay.x < 0 || overlay.y < 0 || overlay.x + overlay.w > frame->width ||
        overlay.y + overlay.h > frame->height ||
        overlay.pixels.size() < static_cast<size_t>(overlay.w) * overlay.h * 4) {
        return;
    }
    if (av_frame_make_writable(frame) < 0) {
        return;
    }
    // Premultiplied colour to premultiplied luma and chroma (BT.601, limited range).
    auto luma = [](const uint8_t *p) {
        return ((66 * p[2] + 129 * p[1] + 25 * p[0]) >> 8) + (16 * p[3] + 127) / 255;
    };
    for (int32_t oy = 0; oy < overlay.h; ++oy) {
        const uint8_t *src = &overlay.pixels[static_cast<size_t>(oy) * overlay.w * 4];
        uint8_t *dst = frame->data[0] + static_cast<ptrdiff_t>(overlay.y + oy) * frame->linesize[0] + overlay.x;
        for (int32_t ox = 0; ox < overlay.w; ++ox, src += 4) {
            const int a = src[3];
            if (a != 0) {
                dst[ox] = static_cast<uint8_t>(std::clamp(luma(src) + (dst[ox] * (255 - a) + 127) / 255, 0, 255));
            }
        }
    }
    // Chroma: each sample covers 2 x 2 pixels; their average is blended.
    const int32_t cx0 = overlay.x / 2;
    const int32_t cy0 = overlay.y / 2;
    const int32_t cx1 = (overlay.x + overlay.w + 1) / 2;
    const int32_t cy1 = (overlay.y + overlay.h + 1) / 2;
    for (int32_t cy = cy0; cy < cy1; ++cy) {
        for (int32_t cx = cx0; cx < cx1; ++cx) {
            int sum[4] = {0, 0, 0, 0};
            for (int32_t dy = 0; dy < 2; ++dy) {
                for (int32_t dx = 0; dx < 2; ++dx) {
                    const int32_t px = cx * 2 + dx - overlay.x;
                    const int32_t py = cy * 2 + dy - overlay.y;
                    if (px < 0 || py < 0 || px >= overlay.w || py >= overlay.h) {
                        continue;
                    }
                    const uint8_t *p = &overlay.pixels[(static_cast<size_t>(py) * overlay.w + px) * 4];
                    for (int k = 0; k < 4; ++k) {
                        sum[k] += p[k];
                    }
                }
            }
            const int a = sum[3] / 4;
            if (a == 0) {
                continue;
            }
            const int b = sum[0] / 4;
            const int g = sum[1] / 4;
            const int r = sum[2] / 4;
            const int u = ((-38 * r - 74 * g + 112 * b) >> 8) + (128 * a + 127) / 255;
            const int v = ((112 * r - 94 * g - 18 * b) >> 8) + (128 * a + 127) / 255;
            uint8_t *pu = frame->data[1] + static_cast<ptrdiff_t>(cy) * frame->linesize[1] + cx;
            uint8_t *pv = frame->data[2] + static_cast<ptrdiff_t>(cy) * frame->linesize[2] + cx;
            *pu = static_cast<uint8_t>(std::clamp(u + (*pu * (255 - a) + 127) / 255, 0, 255));
            *pv = static_cast<uint8_t>(std::clamp(v + (*pv * (255 - a) + 127) / 255, 0, 255));
        }
    }
}

SubtitlePictureTimeScope::SubtitlePictureTimeScope(MediaCtx *media, const AVFrame *frame) : media_(nullptr) {
    if (media == nullptr || frame == nullptr || media->subtitle_render.load() == 0 || !media->subtitle_renderer ||
        media->stream == nullptr || media->stream->video_stream == nullptr) {
        return;
    }
    const int64_t stamp = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    const AVRational base = media->stream->video_stream->time_base;
    if (stamp == AV_NOPTS_VALUE || base.num <= 0 || base.den <= 0) {
        return;
    }
    SubtitleRenderer *r = media->subtitle_renderer.get();
    std::lock_guard<std::mutex> lock(r->mutex);
    r->preview = true;
    r->preview_time = static_cast<double>(stamp) * av_q2d(base) - media->start_time.load();
    media_ = media;
}

SubtitlePictureTimeScope::~SubtitlePictureTimeScope() {
    if (media_ != nullptr) {
        SubtitleRenderer *r = media_->subtitle_renderer.get();
        std::lock_guard<std::mutex> lock(r->mutex);
        r->preview = false;
    }
}

size_t SubtitleKeptEvents(MediaCtx *media) {
    if (media == nullptr || !media->subtitle_renderer) {
        return 0;
    }
    SubtitleRenderer *r = media->subtitle_renderer.get();
    std::lock_guard<std::mutex> lock(r->mutex);
    return r->track != nullptr ? static_cast<size_t>(std::max(0, r->track->n_events)) : 0;
}
