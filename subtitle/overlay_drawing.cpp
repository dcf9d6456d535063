// The drawing of a target's overlay: libass's layout of the track's events
// and the active bitmap subtitles, composed at the target's size.
#include "subtitle/overlay_drawing.h"

#include <atomic>
#include <cstring>

#include "subtitle/overlay_image.h"
#include "subtitle/text_input.h"

namespace {

// Premultiplied B, G, R, A source over the destination pixel.
inline void Over(uint8_t *dst, uint32_t b, uint32_t g, uint32_t r, uint32_t a) {
    const uint32_t keep = 255 - a;
    dst[0] = static_cast<uint8_t>(b + (dst[0] * keep + 127) / 255);
    dst[1] = static_cast<uint8_t>(g + (dst[1] * keep + 127) / 255);
    dst[2] = static_cast<uint8_t>(r + (dst[2] * keep + 127) / 255);
    dst[3] = static_cast<uint8_t>(a + (dst[3] * keep + 127) / 255);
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

}  // namespace

void SetSubtitleFontSetupHook(SubtitleFontSetupHook hook) { g_font_setup_hook.store(hook); }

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
