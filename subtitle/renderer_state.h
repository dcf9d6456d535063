// The state of a subtitle renderer that its inputs (text, bitmaps) fill and
// its outputs draw from: the libass track and renderers, the decoded bitmap
// subtitles, the recorded subtitle state last taken up and the bounds that
// keep them within budget. Guarded by the renderer's mutex.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

extern "C" {
#include <ass/ass.h>
#include <libavutil/rational.h>
}

#include "core/media_ctx.h"
#include "subtitle/overlay_image.h"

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

// Makes room for one more event of a stream: events that ended well before
// the current time go (a seek back reads them again), and beyond the bounds
// the quarter that ends first.
// The time before which what has ended may go, for a subtitle starting at
// start_ms: the shown picture's, or the new one's start when that is earlier
// (after a seek back, what was just read stays).
inline int64_t PruneTime(const SubtitleRenderer *r, int64_t start_ms) {
    return r->have_picture_time ? std::min<int64_t>(std::llround(r->picture_time * 1000.0), start_ms) : start_ms;
}

inline int64_t PacketTimeMs(int64_t timestamp, AVRational timeBase, double offsetSeconds) {
    return static_cast<int64_t>(std::llround((static_cast<double>(timestamp) * av_q2d(timeBase) - offsetSeconds) * 1000.0));
}
