#include "video/render_thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

extern "C" {
#include <libswscale/swscale.h>
}

#include "core/heard_clock.h"
#include "core/player_ctx.h"
#include "platform/clock.h"
#include "platform/trace.h"
#include "platform/window.h"
#include "source/track_records.h"
#include "subtitle/subtitle_overlay.h"
#include "video/audio_visual.h"
#include "video/event_loop.h"
#include "video/picture_convert.h"
#include "video/picture_slot.h"
#include "video/render_layout.h"

namespace {

// What the render thread remembers between passes.
struct RenderState {
    int32_t tid = 0;
    WindowRect window_rect;
    int32_t picture_width = 0;     // last picture seen; 0 before the first
    int32_t picture_height = 0;
    int32_t angle = 0;
    RenderLayout viewport;
    int32_t hflip = 0;
    int32_t vflip = 0;
    int32_t layout_window_width = 0;   // SDL window size the last layout used
    int32_t layout_window_height = 0;
    int32_t passes_since_look = 0;     // idle passes since the window's rectangle was read
    int32_t eager_looks = 0;           // passes that read it still, after a notice
    // A renderer that draws on the processor gets the picture at the size it
    // is shown, made by the scaler in one pass into the texture.
    bool software_renderer = false;
    int32_t texture_width = 0;
    int32_t texture_height = 0;
    bool texture_scaled = false;   // the texture holds scaled BGRA, not 4:2:0
    SwsContext *scaler = nullptr;
    SubtitleWindowLayer subtitles;
    // The visual of a source without video: which one is shown, the cover
    // handed over last (serial and orientation), the bars and whether the
    // renderer was made for them.
    AudioVisual visual = AudioVisual::kNone;
    uint64_t cover_serial = 0;
    int32_t cover_angle = 0;
    int32_t cover_hflip = 0;
    int32_t cover_vflip = 0;
    SpectrumBars bars;
    bool bars_renderer = false;
    bool bars_shown = false;     // the window shows the bars' present state
    double bars_time = 0.0;      // wall time of the last update while playing; 0 after a halt
    double frame_seconds = 1.0 / 60.0;
};

enum class Pass { kNext, kEnd };

// True for a GL renderer whose driver rasterises on the processor (Mesa's
// llvmpipe and softpipe). Its GL context is current on this thread, which
// made the renderer.
bool GlDrawsOnTheProcessor(SDL_Renderer *renderer) {
    SDL_RendererInfo info;
    if (renderer == nullptr || SDL_GetRendererInfo(renderer, &info) != 0 || info.name == nullptr ||
        std::strncmp(info.name, "opengl", 6) != 0 || SDL_GL_GetCurrentContext() == nullptr) {
        return false;
    }
    using GetString = const unsigned char *(*)(unsigned int);
    auto get_string = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    constexpr unsigned int kGlRenderer = 0x1F01;
    const auto *name = get_string != nullptr ? reinterpret_cast<const char *>(get_string(kGlRenderer)) : nullptr;
    return name != nullptr && (std::strstr(name, "llvmpipe") != nullptr || std::strstr(name, "softpipe") != nullptr);
}

// True for SDL's software renderer and for a GL renderer that draws on the
// processor.
bool DrawsOnTheProcessor(SDL_Renderer *renderer) {
    SDL_RendererInfo info;
    if (renderer == nullptr || SDL_GetRendererInfo(renderer, &info) != 0 || info.name == nullptr) {
        return false;
    }
    if ((info.flags & SDL_RENDERER_SOFTWARE) != 0 || std::strcmp(info.name, "software") == 0) {
        return true;
    }
    return GlDrawsOnTheProcessor(renderer);
}

// Set once a GL renderer of this process was found to rasterise on the
// processor: the display's GL driver does not change while the process runs.
// Written and read under SharedSdlLock.
bool g_gl_on_processor = false;

// Making and destroying renderers changes state SDL's video driver shares
// between windows (the GL library and its configuration): one player's
// render thread at a time. A GL driver that rasterises on the processor is
// replaced by SDL's software renderer, which copies the picture into the
// window's image instead of running a GL pipeline over it: the same pixels
// at a fraction of the work. Once seen, later renderers are made so at once.
SDL_Renderer *CreateSharedRenderer(PlayerCtx *player) {
    // SDL looks the window up again to make a renderer for it and does not
    // survive finding it gone: a window the host has destroyed gets none.
    if (!PlatformIsWindow(player->host_window)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> shared(SharedSdlLock());
    if (!g_gl_on_processor) {
        SDL_Renderer *renderer = CreateWindowRenderer(player->sdl_window, player->renderer_index);
        if (renderer == nullptr || !GlDrawsOnTheProcessor(renderer)) {
            return renderer;
        }
        SDL_DestroyRenderer(renderer);
        g_gl_on_processor = true;
    }
    SDL_Renderer *renderer = CreateWindowSoftwareRenderer(player->sdl_window);
    if (renderer == nullptr) {
        // Without it the GL renderer still draws.
        renderer = CreateWindowRenderer(player->sdl_window, player->renderer_index);
    }
    return renderer;
}

// A renderer for the player's window, counted: every layout makes one, so
// the count tells how often the picture was laid out anew.
SDL_Renderer *CreatePlayerRenderer(PlayerCtx *player) {
    SDL_Renderer *renderer = CreateSharedRenderer(player);
    if (renderer != nullptr) {
        player->renderers_made.fetch_add(1);
    }
    return renderer;
}

// Shows what was drawn, counted.
void Present(PlayerCtx *player) {
    SDL_RenderPresent(player->renderer);
    player->presents.fetch_add(1);
}

int32_t PointerTraceValue(const void *pointer) {
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(pointer));
}

int32_t RectWidth(const WindowRect &r) { return r.right - r.left; }
int32_t RectHeight(const WindowRect &r) { return r.bottom - r.top; }

// Reads the host window's rectangle; true when its size changed.
bool WindowSizeChanged(PlayerCtx *player, RenderState *state) {
    WindowRect rect;
    if (!PlatformGetWindowRect(player->host_window, &rect)) {
        return false;
    }
    bool changed = RectWidth(rect) != RectWidth(state->window_rect) || RectHeight(rect) != RectHeight(state->window_rect);
    state->window_rect = rect;
    // SDL learns the new size from the window's events, possibly after the
    // rectangle already changed: a layout made before that is made again.
    if (!changed && player->renderer != nullptr) {
        int ww = 0;
        int wh = 0;
        SDL_GetWindowSize(player->sdl_window, &ww, &wh);
        changed = ww != state->layout_window_width || wh != state->layout_window_height;
    }
    return changed;
}


// Takes the display aspect from the track records when it is not known yet.
void AspectFromTrackInfo(PlayerCtx *player, int32_t pictureWidth, int32_t pictureHeight) {
    VideoTrackInfo info{};
    FillTrackRecords(player->hMedia, nullptr, &info);
    TraceFormat("video_fresh_thread pVideoTrackInfo hMedia:%d apsect\xA3\xBA%.3f nWidth:%d nHeight:%d dwRet:%d",
                PointerTraceValue(player->hMedia), info.dDisplayAspect, info.nWidth, info.nHeight,
                PointerTraceValue(player->hMedia));
    double aspect = info.dDisplayAspect;
    if (aspect <= 0.0 && info.nWidth > 0 && info.nHeight > 0) {
        aspect = static_cast<double>(info.nWidth) / info.nHeight;
    }
    if (aspect <= 0.0 && pictureWidth > 0 && pictureHeight > 0) {
        aspect = static_cast<double>(pictureWidth) / pictureHeight;
    }
    player->display_aspect.store(aspect);
}

// A picture turned by a quarter in the filter graph comes with the source's
// display aspect, for the other orientation: it is shown at the inverse.
void AspectOfTurnedPicture(PlayerCtx *player, const PictureRecord &picture) {
    const double aspect = player->display_aspect.load();
    if (aspect <= 0.0 || picture.width <= 0 || picture.height <= 0 || picture.width == picture.height ||
        picture.angle % 180 != 0) {
        return;
    }
    const double own = static_cast<double>(picture.width) / picture.height;
    const bool portrait = own < 1.0;
    // Only an aspect of the other orientation, near the inverse of the
    // picture's own, means a turn. A square aspect has no orientation: its
    // inverse is itself, and taking it would lay out again for every picture.
    const bool aspect_other_way = portrait ? aspect > 1.0 : aspect < 1.0;
    const double ratio = own * aspect;
    if (aspect_other_way && ratio > 0.75 && ratio < 1.33) {
        player->display_aspect.store(1.0 / aspect);
        player->aspect_changed.store(1);
    }
}

// Re-creates the renderer for the window's current size; false when no
// renderer could be made.
bool LayOut(PlayerCtx *player, RenderState *state) {
    int ww = 0;
    int wh = 0;
    SDL_GetWindowSize(player->sdl_window, &ww, &wh);
    const RenderLayout layout = ComputeRenderLayout(player->display_aspect.load(), state->angle, ww, wh);
    state->viewport = layout;
    state->layout_window_width = ww;
    state->layout_window_height = wh;

    state->subtitles.Forget();
    DestroyRenderObjects(player);
    player->renderer = CreatePlayerRenderer(player);
    if (player->renderer == nullptr) {
        TraceText("video_refresh_thread pPlayerCtx->pRender NULL\n");
        return false;
    }
    if (LayoutUsesLogicalSize(state->angle)) {
        SDL_RenderSetLogicalSize(player->renderer, layout.w, layout.h);
    } else {
        const SDL_Rect viewport{layout.x, layout.y, layout.w, layout.h};
        SDL_RenderSetViewport(player->renderer, &viewport);
    }
    return true;
}

// The texture size for the picture: its own, or for a renderer that draws on
// the processor and a picture larger than it is shown, the shown size (in
// the picture's own orientation).
void TextureSizeFor(const RenderState *state, const PictureRecord &picture, int32_t *width, int32_t *height) {
    *width = picture.width;
    *height = picture.height;
    if (!state->software_renderer || state->viewport.w <= 0 || state->viewport.h <= 0) {
        return;
    }
    const bool turned = state->angle % 180 != 0;
    const int32_t shown_width = turned ? state->viewport.h : state->viewport.w;
    const int32_t shown_height = turned ? state->viewport.w : state->viewport.h;
    if (shown_width <= picture.width && shown_height <= picture.height &&
        (shown_width < picture.width || shown_height < picture.height)) {
        *width = shown_width;
        *height = shown_height;
    }
}

// Scales the picture straight into the texture's own pixels (the software
// renderer's image, or the staging buffer that the GL renderer uploads on
// unlock); false when the scaler could not be made or the texture locked.
bool ScalePictureIntoTexture(PlayerCtx *player, RenderState *state, const PictureRecord &picture,
                             const PackedYuvLayout &layout) {
    SDL_Texture *texture = player->texture;
    state->scaler = sws_getCachedContext(state->scaler, picture.width, picture.height, AV_PIX_FMT_YUV420P,
                                         state->texture_width, state->texture_height, AV_PIX_FMT_BGRA,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (state->scaler == nullptr) {
        return false;
    }
    void *pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0 || pixels == nullptr) {
        return false;
    }
    const uint8_t *planes[3] = {picture.data, picture.data + layout.u_offset, picture.data + layout.v_offset};
    const int pitches[3] = {picture.width, layout.chroma_width, layout.chroma_width};
    uint8_t *target[4] = {static_cast<uint8_t *>(pixels), nullptr, nullptr, nullptr};
    const int target_pitches[4] = {pitch, 0, 0, 0};
    sws_scale(state->scaler, planes, pitches, 0, picture.height, target, target_pitches);
    // Scaled to the shown size upright: the subtitle goes straight into it.
    if (picture.angle == 0 && picture.hflip == 0 && picture.vflip == 0 &&
        state->texture_width == state->viewport.w && state->texture_height == state->viewport.h) {
        state->subtitles.DrawInto(player->hMedia, static_cast<uint8_t *>(pixels), pitch, state->texture_width,
                                  state->texture_height, picture.width, picture.height);
    }
    SDL_UnlockTexture(texture);
    return true;
}

// Uploads the pending picture; kEnd when the texture cannot be made.
Pass UploadPicture(PlayerCtx *player, RenderState *state, bool *uploaded) {
    std::lock_guard<std::mutex> lock(player->picture_lock);
    *uploaded = false;
    const PendingPicture *pending = player->pending_pictures;
    if (pending == nullptr) {
        return Pass::kNext;
    }
    const PictureRecord &picture = pending->record;
    if (player->texture == nullptr) {
        state->software_renderer = DrawsOnTheProcessor(player->renderer);
    }
    int32_t texture_width = 0;
    int32_t texture_height = 0;
    TextureSizeFor(state, picture, &texture_width, &texture_height);
    const bool scaled = texture_width != picture.width || texture_height != picture.height;
    if (player->texture != nullptr && (texture_width != state->texture_width ||
                                       texture_height != state->texture_height || scaled != state->texture_scaled)) {
        player->render_objects_ready.store(0);
        SDL_DestroyTexture(player->texture);
        player->texture = nullptr;
    }
    if (player->texture == nullptr) {
        // A scaled picture is converted to the window's colours too, so that
        // the renderer only copies it, pixel for pixel; its texture has no
        // alpha, so the copy blends nothing.
        player->texture = SDL_CreateTexture(player->renderer, scaled ? SDL_PIXELFORMAT_RGB888 : SDL_PIXELFORMAT_IYUV,
                                            SDL_TEXTUREACCESS_STREAMING, texture_width, texture_height);
        if (player->texture == nullptr) {
            return Pass::kEnd;
        }
        if (scaled) {
            SDL_SetTextureScaleMode(player->texture, SDL_ScaleModeNearest);
        }
        state->texture_width = texture_width;
        state->texture_height = texture_height;
        state->texture_scaled = scaled;
        player->render_objects_ready.store(1);
    }
    const PackedYuvLayout layout = PackedYuvLayoutOf(picture.width, picture.height);
    if (picture.data != nullptr && layout.size > 0 && picture.size >= layout.size) {
        int ret = 0;
        if (texture_width == picture.width && texture_height == picture.height) {
            const SDL_Rect rect{0, 0, picture.width, picture.height};
            ret = SDL_UpdateYUVTexture(player->texture, &rect, picture.data, picture.width,
                                       picture.data + layout.u_offset, layout.chroma_width,
                                       picture.data + layout.v_offset, layout.chroma_width);
        } else {
            ScalePictureIntoTexture(player, state, picture, layout);
        }
        if (ret != 0) {
            TraceFormat("SDL_UpdateYUVTexture failed! ret:%d \n", ret);
        }
    }
    state->hflip = picture.hflip;
    state->vflip = picture.vflip;
    *uploaded = true;
    player->uploaded_pictures.store(player->handed_pictures.load());
    {
        std::lock_guard<std::mutex> wake(player->picture_wake_lock);
    }
    player->picture_uploaded.notify_all();
    return Pass::kNext;
}

Pass Draw(PlayerCtx *player, RenderState *state) {
    player->new_picture.store(0);
    if (player->renderer == nullptr) {
        player->renderer = CreatePlayerRenderer(player);
        if (player->renderer == nullptr) {
            TraceText("video_refresh_thread pPlayerCtx->pRender NULL\n");
            return Pass::kEnd;
        }
    }
    if (player->data_callback.load() != nullptr) {
        // The host takes the pictures itself.
        PlatformSleepMs(10);
        return Pass::kNext;
    }

    int32_t pictureWidth = 0;
    int32_t pictureHeight = 0;
    bool havePicture = false;
    {
        std::lock_guard<std::mutex> lock(player->picture_lock);
        const PendingPicture *pending = player->pending_pictures;
        if (pending != nullptr) {
            havePicture = true;
            const PictureRecord &picture = pending->record;
            if (picture.angle != state->angle) {
                state->angle = picture.angle;
                player->aspect_changed.store(1);
            }
            if ((picture.width != state->picture_width || picture.height != state->picture_height) &&
                (state->picture_width > 0 || state->picture_height > 0)) {
                player->aspect_changed.store(1);
                if (picture.height != 0) {
                    player->display_aspect.store(static_cast<double>(picture.width) / picture.height);
                }
            }
            AspectOfTurnedPicture(player, picture);
            state->picture_width = picture.width;
            state->picture_height = picture.height;
            pictureWidth = picture.width;
            pictureHeight = picture.height;
        }
    }
    if (!havePicture) {
        SDL_RenderClear(player->renderer);
        Present(player);
        PlatformSleepMs(10);
        return Pass::kNext;
    }

    if (WindowSizeChanged(player, state)) {
        player->aspect_changed.store(1);
    }
    if (player->aspect_changed.load() != 0 && player->display_aspect.load() <= 0.0) {
        AspectFromTrackInfo(player, pictureWidth, pictureHeight);
    }
    if (player->aspect_changed.load() != 0 && player->display_aspect.load() > 0.0) {
        player->aspect_changed.store(0);
        if (!LayOut(player, state)) {
            return Pass::kNext;
        }
    }

    bool uploaded = false;
    if (UploadPicture(player, state, &uploaded) == Pass::kEnd) {
        return Pass::kEnd;
    }
    if (!uploaded) {
        return Pass::kNext;
    }

    int ret = SDL_RenderClear(player->renderer);
    if (ret != 0) {
        TraceFormat("SDL_RenderClear failed! ret:%d \n", ret);
    }
    if (state->angle == 0 && state->hflip == 0 && state->vflip == 0) {
        ret = SDL_RenderCopy(player->renderer, player->texture, nullptr, nullptr);
    } else {
        SDL_Rect destination;
        const bool turned = RotatedCopyDestination(state->angle, state->viewport, &destination);
        ret = SDL_RenderCopyEx(player->renderer, player->texture, nullptr, turned ? &destination : nullptr,
                               state->angle, nullptr, RenderFlipMode(state->hflip, state->vflip));
    }
    if (ret != 0) {
        TraceFormat("SDL_RenderCopy failed! ret:%d \n", ret);
    }
    const bool turned = state->angle % 180 != 0;
    state->subtitles.Draw(player->renderer, player->hMedia, state->viewport.w, state->viewport.h,
                          turned ? state->picture_height : state->picture_width,
                          turned ? state->picture_width : state->picture_height);
    Present(player);
    NotePicturePresented(player->hMedia);
    return Pass::kNext;
}

// What the X server tells of the host window, on a connection of the render
// thread's own: that part of it must be drawn again (it was covered and is
// shown again), and that its size or place may have changed. SDL's event
// queue takes no window events, and any client may select these events on
// any window beside the host's own selection.
class WindowWatch {
public:
    explicit WindowWatch(uintptr_t window) : connection_(PlatformWatchWindow(window)) {}
    ~WindowWatch() { PlatformEndWindowWatch(connection_); }
    WindowWatch(const WindowWatch &) = delete;
    WindowWatch &operator=(const WindowWatch &) = delete;

    // Takes the events that arrived since the last call.
    void Take(bool *exposed, bool *configured) { PlatformTakeWindowEvents(connection_, exposed, configured); }

private:
    WindowWatchConnection *connection_ = nullptr;
};

// The display's refresh interval, 1/60 s when it states none.
double FrameSeconds(SDL_Window *window) {
    SDL_DisplayMode mode{};
    const int display = SDL_GetWindowDisplayIndex(window);
    if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0 || mode.refresh_rate < 20 ||
        mode.refresh_rate > 240) {
        return 1.0 / 60.0;
    }
    return 1.0 / mode.refresh_rate;
}

// Waits up to the time for a quit, or the next picture's hand-over.
void WaitForWork(PlayerCtx *player, double seconds) {
    std::unique_lock<std::mutex> lock(player->picture_wake_lock);
    player->picture_wake.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)), [player] {
        return player->quit.load() != 0;
    });
}

// Clears the window to black; a window without renderer gets one.
void ShowBlack(PlayerCtx *player) {
    if (player->renderer == nullptr) {
        player->renderer = CreatePlayerRenderer(player);
        if (player->renderer == nullptr) {
            return;
        }
    }
    SDL_SetRenderDrawColor(player->renderer, 0, 0, 0, 255);
    SDL_RenderClear(player->renderer);
    Present(player);
}

// Hands the cover picture over as the pending picture when it is new or its
// orientation setting changed; the picture path then draws it like a video
// picture, and only when something changed.
void HandOverCover(PlayerCtx *player, RenderState *state) {
    const MediaCtx *media = player->hMedia;
    const int32_t angle = media != nullptr ? media->user_angle.load() % 360 : 0;
    const int32_t hflip = media != nullptr ? media->hflip.load() : 0;
    const int32_t vflip = media != nullptr ? media->vflip.load() : 0;
    const uint64_t serial = player->cover_serial.load();
    if (serial == state->cover_serial && angle == state->cover_angle && hflip == state->cover_hflip &&
        vflip == state->cover_vflip) {
        return;
    }
    PendingPicture *replaced = nullptr;
    {
        std::lock_guard<std::mutex> lock(player->picture_lock);
        if (player->cover_picture == nullptr) {
            return;
        }
        PendingPicture *copy = CopyPendingPicture(player->cover_picture->record, nullptr);
        if (copy == nullptr) {
            return;
        }
        copy->record.angle = angle;
        copy->record.hflip = hflip;
        copy->record.vflip = vflip;
        if (serial != state->cover_serial) {
            player->display_aspect.store(static_cast<double>(copy->record.width) / copy->record.height);
            player->aspect_changed.store(1);
        }
        replaced = player->pending_pictures;
        player->pending_pictures = copy;
        player->new_picture.store(1);
        player->handed_pictures.fetch_add(1);
    }
    FreePendingPictures(replaced);
    state->cover_serial = serial;
    state->cover_angle = angle;
    state->cover_hflip = hflip;
    state->cover_vflip = vflip;
}

// Drops the pending picture: the cover a snapshot would otherwise still take.
// Only while a source without video is open, which hands over no pictures.
void DropCoverPicture(PlayerCtx *player) {
    PendingPicture *cover = nullptr;
    {
        std::lock_guard<std::mutex> lock(player->picture_lock);
        cover = player->pending_pictures;
        player->pending_pictures = nullptr;
    }
    FreePendingPictures(cover);
}

// Leaves the visual shown so far for the player's present one. While a new
// source opens there is none for a moment: the window is then left as it is
// for the new source's pictures.
void SwitchVisual(PlayerCtx *player, RenderState *state, AudioVisual visual) {
    const bool same_source = player->visual_source.load() != 0;
    if (state->visual == AudioVisual::kSpectrum) {
        // A picture after the bars is laid out anew.
        state->bars_renderer = false;
        player->aspect_changed.store(1);
    }
    if (visual == AudioVisual::kSpectrum) {
        DropCoverPicture(player);
        state->bars.Reset();
        state->bars_renderer = false;
        state->bars_time = 0.0;
    }
    if (visual == AudioVisual::kNone && state->visual != AudioVisual::kNone && same_source) {
        DropCoverPicture(player);
        ShowBlack(player);
    }
    // A cover shown again is handed over again.
    state->cover_serial = 0;
    state->visual = visual;
}

// A pass of the spectrum bars: redrawn at the display's rate while playing,
// left as they are while paused, black once stopped.
Pass SpectrumPass(PlayerCtx *player, RenderState *state, WindowWatch *watch) {
    constexpr int32_t kPassesBetweenLooks = 50;
    bool exposed = false;
    bool configured = false;
    watch->Take(&exposed, &configured);
    if (configured) {
        state->eager_looks = kPassesBetweenLooks;
    }
    bool resized = false;
    if (state->eager_looks > 0 || ++state->passes_since_look >= kPassesBetweenLooks) {
        state->passes_since_look = 0;
        state->eager_looks = state->eager_looks > 0 ? state->eager_looks - 1 : 0;
        resized = WindowSizeChanged(player, state);
    }
    if (player->renderer == nullptr || !state->bars_renderer || resized) {
        // A renderer of the window's whole size, without the picture layout.
        state->subtitles.Forget();
        DestroyRenderObjects(player);
        player->renderer = CreatePlayerRenderer(player);
        if (player->renderer == nullptr) {
            TraceText("video_refresh_thread pPlayerCtx->pRender NULL\n");
            return Pass::kEnd;
        }
        SDL_GetWindowSize(player->sdl_window, &state->layout_window_width, &state->layout_window_height);
        state->bars_renderer = true;
        state->bars_shown = false;
        state->frame_seconds = FrameSeconds(player->sdl_window);
        player->aspect_changed.store(1);
        player->render_objects_ready.store(1);
    }
    MediaCtx *media = player->hMedia;
    const int32_t status = media != nullptr ? media->status.load() : kStatusStopped;
    if (status == kStatusPlaying && media != nullptr) {
        const double now = HeardClockWallTime();
        const double seconds = state->bars_time > 0.0 ? now - state->bars_time : 0.0;
        state->bars_time = now;
        // The spectrum of the sound heard now, by the heard clock.
        constexpr double kMostSampleAge = 0.5;
        constexpr double kMostSpectrumAge = 0.25;
        double clock = 0.0;
        float levels[kSpectrumBands];
        if (ReadHeardClock(media, now, kMostSampleAge, &clock) &&
            player->spectrum_history.LevelsAt(clock, kMostSpectrumAge, levels)) {
            state->bars.Update(levels, seconds);
        } else {
            state->bars.Fall(seconds);
        }
        state->bars.Draw(player->renderer);
        Present(player);
        state->bars_shown = true;
        WaitForWork(player, state->bars_time + state->frame_seconds - HeardClockWallTime());
        return Pass::kNext;
    }
    state->bars_time = 0.0;
    if (status != kStatusPaused && state->bars.Lit()) {
        state->bars.Reset();
        state->bars_shown = false;
    }
    if (!state->bars_shown || exposed) {
        state->bars.Draw(player->renderer);
        Present(player);
        state->bars_shown = true;
    }
    WaitForWork(player, 0.01);
    return Pass::kNext;
}

// The visual of a source without video, when there is one: the cover goes
// to the picture path (nothing returned), the bars draw here.
std::optional<Pass> VisualPass(PlayerCtx *player, RenderState *state, WindowWatch *watch) {
    const AudioVisual visual = AudioVisualOf(player);
    if (visual != state->visual) {
        SwitchVisual(player, state, visual);
    }
    if (visual == AudioVisual::kCover) {
        HandOverCover(player, state);
    } else if (visual == AudioVisual::kSpectrum) {
        return SpectrumPass(player, state, watch);
    }
    return std::nullopt;
}

// One pass: waits for work, or draws. The picture is presented again only
// when something changed: a new picture, a new layout, the window resized or
// exposed; an idle player otherwise costs next to nothing. The window's
// rectangle is asked for when the X server says it changed, and now and then
// in case a notice was missed.
Pass RenderPass(PlayerCtx *player, RenderState *state, WindowWatch *watch) {
    constexpr int32_t kPassesBetweenLooks = 50;
    if (const std::optional<Pass> visual = VisualPass(player, state, watch)) {
        return *visual;
    }
    if (player->new_picture.load() <= 0) {
        bool exposed = false;
        bool configured = false;
        watch->Take(&exposed, &configured);
        if (configured) {
            // SDL may learn the new size a little after the X server said so.
            state->eager_looks = kPassesBetweenLooks;
        }
        if (state->eager_looks > 0 || ++state->passes_since_look >= kPassesBetweenLooks) {
            state->passes_since_look = 0;
            state->eager_looks = state->eager_looks > 0 ? state->eager_looks - 1 : 0;
            if (WindowSizeChanged(player, state)) {
                player->aspect_changed.store(1);
                player->new_picture.store(1);
            }
        }
        if (player->aspect_changed.load() != 0) {
            player->new_picture.store(1);
            return Pass::kNext;
        }
        // The subtitle switched on or off, changed, or the run stopped.
        if (player->data_callback.load() == nullptr && state->subtitles.RedrawDue(player->hMedia)) {
            player->new_picture.store(1);
            return Pass::kNext;
        }
        if (!exposed) {
            // Woken by the next picture's hand-over, so that it is drawn at
            // once rather than up to a pass later.
            std::unique_lock<std::mutex> lock(player->picture_wake_lock);
            player->picture_wake.wait_for(lock, std::chrono::milliseconds(10), [player] {
                return player->new_picture.load() > 0 || player->quit.load() != 0;
            });
            return Pass::kNext;
        }
    }
    return Draw(player, state);
}

}  // namespace

void DestroyRenderObjects(PlayerCtx *player) {
    player->render_objects_ready.store(0);
    if (player->texture == nullptr && player->renderer == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> shared(SharedSdlLock());
    if (player->texture != nullptr) {
        SDL_DestroyTexture(player->texture);
        player->texture = nullptr;
    }
    if (player->renderer != nullptr) {
        SDL_DestroyRenderer(player->renderer);
        player->renderer = nullptr;
    }
}

int video_refresh_thread(void *arg) {
    auto *player = static_cast<PlayerCtx *>(arg);
    RenderState state;
    state.tid = DisplayThreadTraceId();
    TraceFormat("video_refresh_thread in video_refresh_tid:%d \n", state.tid);
    PlatformGetWindowRect(player->host_window, &state.window_rect);
    WindowWatch watch(player->host_window);
    bool failed = false;
    while (player->quit.load() == 0) {
        if (RenderPass(player, &state, &watch) == Pass::kEnd) {
            failed = true;
            break;
        }
    }
    // The renderer goes with the thread that drew with it: a GL context
    // still current on an ended thread could not be released by another.
    state.subtitles.Forget();
    DestroyRenderObjects(player);
    sws_freeContext(state.scaler);
    state.scaler = nullptr;
    if (!failed) {
        TraceFormat("video_refresh_thread out video_refresh_tid:%d \n", state.tid);
    }
    bool releaseHandle = false;
    void (*release)(PlayerCtx *) = nullptr;
    {
        std::lock_guard<std::mutex> reap(player->reap_lock);
        player->render_ended.store(1, std::memory_order_release);
        releaseHandle = player->render_thread_owns_release;
        release = player->release_closed;
    }
    // A close that gave up waiting for this thread left it the handle.
    if (releaseHandle && release != nullptr) {
        release(player);
    }
    return 0;
}
