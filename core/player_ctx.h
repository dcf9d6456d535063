// PlayerCtx: the player handle. Owns one media engine, the SDL objects that
// draw into the host window, the audio device, the display threads and the
// host's player-level callbacks. Made and freed by api/; the display threads
// of video/ and the device callback of audio/ work on it through this header.
#pragma once

#include <SDL.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/media_ctx.h"
#include "core/spectrum_history.h"
#include "quorvel.h"

struct AudioSummary {
    uint32_t has_audio = 0;
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    uint32_t bit_rate = 0;
    uint32_t reserved = 0;
};

struct VideoSummary {
    uint32_t has_video = 0;
    int32_t width = 0;
    int32_t height = 0;
    double frame_rate = 0.0;
    int32_t bit_rate = 0;
    double display_aspect = 0.0;
    int32_t rotation = 0;
};

// The pending picture handed from the frame callback to the render thread and
// the snapshot: a PictureRecord whose data it owns (av_malloc'd, `capacity`
// bytes, at least record.size).
struct PendingPicture {
    PictureRecord record;
    int32_t capacity = 0;
    PendingPicture *next = nullptr;
};

struct PlayerCtx {
    MediaCtx *hMedia = nullptr;
    uintptr_t host_window = 0;
    SDL_Window *sdl_window = nullptr;
    std::atomic<uint32_t> sdl_window_id{0};   // SDL's id of sdl_window: its events are this player's
    SDL_Renderer *renderer = nullptr;
    SDL_Texture *texture = nullptr;
    std::atomic<uint32_t> render_objects_ready{0};   // 1 while the render thread holds renderer and texture
    std::atomic<uint32_t> renderers_made{0};         // by the render thread, one per layout
    std::atomic<uint64_t> presents{0};               // by the render thread, one per present
    AudioSummary audio_summary;
    VideoSummary video_summary;
    std::atomic<uint32_t> audio_device_open{0};
    std::atomic<SDL_AudioDeviceID> audio_device{0};   // the player's own device while audio_device_open
    std::atomic<uint32_t> window_output{0};
    uint8_t *audio_work_buffer = nullptr;
    uint32_t audio_work_capacity = 0;
    std::atomic<QuorvelAudioDispatchCallback> audio_dispatch_callback{nullptr};
    std::atomic<QuorvelSpectrumCallback> spectrum_callback{nullptr};
    SDL_Thread *event_loop_thread = nullptr;
    SDL_Thread *render_thread = nullptr;
    std::atomic<double> display_aspect{0.0};
    std::atomic<uint32_t> aspect_changed{0};
    PendingPicture *pending_pictures = nullptr;   // guarded by picture_lock
    // The picture the last hand-over replaced, kept so that the next copy can
    // reuse its bytes instead of allocating anew; guarded by picture_lock.
    PendingPicture *spare_picture = nullptr;
    std::mutex picture_lock;
    std::mutex api_lock;
    std::atomic<uint32_t> stopped{0};
    std::atomic<uint32_t> new_picture{0};
    // Wakes a waiting render thread when a new picture is handed over, and a
    // hand-over waiting for the render thread when it uploaded the last one.
    std::mutex picture_wake_lock;
    std::condition_variable picture_wake;
    std::condition_variable picture_uploaded;
    // Pictures handed over, and the count the last upload had reached;
    // written under picture_lock.
    std::atomic<uint64_t> handed_pictures{0};
    std::atomic<uint64_t> uploaded_pictures{0};
    std::atomic<uint32_t> quit{0};
    std::atomic<int32_t> event_loop_ended{0};
    std::atomic<int32_t> render_ended{0};
    // A close that could not wait for the render thread hands it the rest of
    // the handle's release; both guarded by reap_lock.
    std::mutex reap_lock;
    bool render_thread_owns_release = false;
    // What that render thread calls as its last act: the close's release of
    // the handle (api/), which frees it.
    void (*release_closed)(PlayerCtx *player) = nullptr;
    int32_t renderer_index = -1;
    std::atomic<uint32_t> audio_channel{0};
    std::atomic<QuorvelDropFileCallback> drop_file_callback{nullptr};
    std::atomic<void *> drop_file_user{nullptr};
    std::atomic<QuorvelDataCallback> data_callback{nullptr};
    std::atomic<void *> data_user{nullptr};
    // What the window shows for a source without video: 0 nothing, 1 the
    // cover picture (else the spectrum bars), 2 the spectrum bars.
    std::atomic<int32_t> audio_visual{0};
    // 1 while the open source has sound and no video: the one kind a visual
    // is shown for. Set by the open, read by the render and audio threads.
    std::atomic<uint32_t> visual_source{0};
    // The open source's cover picture, packed 4:2:0 and upright, or null;
    // guarded by picture_lock. cover_serial counts the opens that set it.
    PendingPicture *cover_picture = nullptr;
    std::atomic<uint64_t> cover_serial{0};
    std::atomic<uint32_t> has_cover{0};
    // Band levels of the played device buffers by their heard time.
    SpectrumHistory spectrum_history;
};

// Process-wide count of live handles.
extern std::atomic<int32_t> g_nObjCount;

// The process-wide lock of what all players share: g_nObjCount's updates,
// SDL's subsystem counts, the audio subsystem and its devices' opening and
// closing, and SDL's window list and event pump (window wrapping, window
// destruction, SDL_PumpEvents). Never taken by a device callback, and never
// held while waiting for a player's threads. Taking it also has SDL's
// storage for the calling thread freed when that thread ends.
std::mutex &SharedSdlLock();

// Frees a chain of pending pictures with their pixel copies.
void FreePendingPictures(PendingPicture *pictures);

// A copy of the record owning a copy of its bytes. `reuse` (may be null) is a
// picture no one else holds: it becomes the copy, keeping its bytes when they
// have the size needed, and is freed when the copy fails. Null when memory
// ran out.
PendingPicture *CopyPendingPicture(const PictureRecord &picture, PendingPicture *reuse);

// The hand-over of the engine's packed picture buffer without copying it: the
// record's bytes are `*engine_bytes` (of `capacity` bytes), which the pending
// picture made of `reuse` (may be null) takes over; the engine gets reuse's
// bytes in exchange when they have that capacity, else new zeroed ones. Null
// when memory ran out: then nothing changed hands and reuse is untouched.
PendingPicture *TakeOverPendingPicture(const PictureRecord &picture, PendingPicture *reuse,
                                       AvBufferHolder<uint8_t> *engine_bytes, int32_t capacity);
