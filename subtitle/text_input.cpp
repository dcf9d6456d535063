// The text input of the renderer: subtitle files and in-memory text turned
// into libass events through FFmpeg's demuxers and decoders, the events of a
// text stream's packets, their bounds, and the track's styles.
#include "subtitle/text_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "subtitle/subtitle_file.h"

namespace {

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

}  // namespace

bool IsTextCodec(AVCodecID id) {
    return id == AV_CODEC_ID_SUBRIP || id == AV_CODEC_ID_SRT || id == AV_CODEC_ID_ASS || id == AV_CODEC_ID_SSA ||
           id == AV_CODEC_ID_MOV_TEXT || id == AV_CODEC_ID_WEBVTT || id == AV_CODEC_ID_TEXT;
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
    // A bitmap stream's regions and objects state their own sizes: one
    // larger than a kept bitmap may be is refused by the decoder before it
    // allocates it.
    decoder->max_pixels = static_cast<int64_t>(kMaxBitmapBytes);
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        return nullptr;
    }
    return decoder;
}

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
