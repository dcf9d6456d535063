// The playback control calls of a player: open, play, pause, stop, seek,
// refresh and resize. They wrap the engine routines, attach the SDL window to
// the host window, open the audio device and start the display threads.
#include <SDL.h>

extern "C" {
#include <libavutil/time.h>
}

#include <cstring>
#include <string>

#include "api/window_output.h"
#include "audio/audio_device.h"
#include "core/device_format.h"
#include "core/error_code.h"
#include "core/player_ctx.h"
#include "engine/engine_lifetime.h"
#include "engine/engine_start.h"
#include "engine/engine_stop.h"
#include "engine/frame_step.h"
#include "engine/open_source.h"
#include "platform/text.h"
#include "platform/trace.h"
#include "video/event_loop.h"
#include "video/frame_callback.h"
#include "video/render_layout.h"
#include "video/render_thread.h"

namespace {

constexpr int kTraceNameBytes = 260;

// The path in the ANSI code page, for the trace only; empty when it would
// need more than 260 bytes with its terminator.
void AnsiCopyForTrace(const char *path, char copy[kTraceNameBytes]) {
    copy[0] = '\0';
    const int units = MultiByteToWide(kCodePageUtf8, path, -1, nullptr, 0);
    if (units <= 0) {
        return;
    }
    std::u16string wide(static_cast<size_t>(units), u'\0');
    if (MultiByteToWide(kCodePageUtf8, path, -1, wide.data(), units) <= 0) {
        return;
    }
    const int bytes = WideToMultiByte(kCodePageAnsi, wide.data(), -1, nullptr, 0);
    if (bytes <= 0 || bytes > kTraceNameBytes) {
        return;
    }
    if (WideToMultiByte(kCodePageAnsi, wide.data(), -1, copy, kTraceNameBytes) <= 0) {
        copy[0] = '\0';
    }
}

// Push mode: decoded audio is accepted and dropped, paced by the engine.
int32_t DiscardAudioChunk(const uint8_t *, int32_t, void *) { return 0; }

void InstallOutputs(PlayerCtx *player, MediaCtx *media, AudioSinkCallback sink) {
    media->audio_sink = sink;
    media->frame_mode = player->data_callback.load() != nullptr ? kFrameModeBgra : kFrameModeYuv;
    media->frame_callback = &cbVideoData;
    media->callback_user = player;
}

void FillSummaries(PlayerCtx *player, const MediaCtx *media) {
    const int32_t kind = media->media_kind.load();
    player->audio_summary = AudioSummary();
    if (kind == kMediaAudioVideo || kind == kMediaAudioOnly) {
        player->audio_summary.has_audio = 1;
        player->audio_summary.sample_rate = static_cast<uint32_t>(media->audio_sample_rate);
        player->audio_summary.channels = static_cast<uint32_t>(media->audio_channels);
        player->audio_summary.bit_rate = static_cast<uint32_t>(media->audio_bit_rate);
    }
    player->video_summary = VideoSummary();
    if (kind == kMediaAudioVideo || kind == kMediaVideoOnly) {
        VideoSummary &video = player->video_summary;
        video.has_video = 1;
        video.width = media->width;
        video.height = media->height;
        video.frame_rate = media->frame_rate;
        video.bit_rate = media->video_bit_rate;
        video.display_aspect = media->display_aspect;
        video.rotation = media->rotation;
    }
}

// Keeps the sound device's callback out while the host's thread rebuilds the
// engine state it reads: a run that ended by itself leaves the device
// running, and a play or seek after it may open the source again.
class AudioCallbackExcluded {
public:
    explicit AudioCallbackExcluded(const PlayerCtx *player)
        : device_(player->audio_device_open.load() != 0 ? player->audio_device.load() : 0) {
        if (device_ != 0) {
            SDL_LockAudioDevice(device_);
        }
    }
    ~AudioCallbackExcluded() {
        if (device_ != 0) {
            SDL_UnlockAudioDevice(device_);
        }
    }
    AudioCallbackExcluded(const AudioCallbackExcluded &) = delete;
    AudioCallbackExcluded &operator=(const AudioCallbackExcluded &) = delete;

private:
    SDL_AudioDeviceID device_;
};

// Closes the player's device of the previous source; SDL waits for a running
// callback.
void CloseAudioDevice(PlayerCtx *player) {
    if (player->audio_device_open.load() != 0) {
        const SDL_AudioDeviceID device = player->audio_device.load();
        SDL_PauseAudioDevice(device, 1);
        std::lock_guard<std::mutex> shared(SharedSdlLock());
        SDL_CloseAudioDevice(device);
        player->audio_device_open = 0;
        player->audio_device = 0;
    }
}

// Opens a device of the player's own (paused); false when the system has none
// to give.
bool OpenAudioDevice(PlayerCtx *player) {
    SDL_AudioSpec request{};
    request.freq = kDeviceSampleRate;
    request.format = AUDIO_S16LSB;
    request.channels = kDeviceChannels;
    request.silence = 0;
    request.samples = kDeviceBufferFrames;
    request.callback = cbAudioDevice;
    request.userdata = player;
    std::lock_guard<std::mutex> shared(SharedSdlLock());
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) {
        return false;
    }
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &request, nullptr, 0);
    if (device == 0) {
        return false;
    }
    player->audio_device = device;
    player->audio_device_open = 1;
    return true;
}

ErrorCode OpenLocked(PlayerCtx *player, const char *path) {
    TraceText("Quorvel_OpenFile 4 \n");
    MediaCtx *media = player->hMedia;
    if (media == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    // A playing or paused player keeps its source and device. The refusal is
    // decided here, once: a run may end by itself at any moment, and the
    // engine's own later look at the status could then let an open through
    // whose device was kept. Read under the engine's stop lock, the status is
    // not one a stop is still carrying out; a stopped or idle status stays so
    // while the host's call runs.
    int32_t status = kStatusIdle;
    {
        std::lock_guard<std::mutex> control(media->control_mutex);
        status = media->status.load();
    }
    if (status == kStatusPlaying || status == kStatusPaused) {
        return QV_ERROR(kKindInvalid);
    }
    // The previous source's device is closed before its engine state goes.
    CloseAudioDevice(player);
    // Nothing of the previous source is described while this one opens, nor
    // after it fails.
    player->audio_summary = AudioSummary();
    player->video_summary = VideoSummary();
    player->window_output = 0;
    player->visual_source = 0;
    ErrorCode ret = EngineOpen(path, media);
    if (ret != 0) {
        return ret;
    }
    TraceText("Quorvel_OpenFile 5 \n");
    FillSummaries(player, media);
    TraceText("Quorvel_OpenFile 6 \n");
    InstallOutputs(player, media, nullptr);
    TraceText("Quorvel_OpenFile 7 \n");
    player->window_output = 0;

    if (player->video_summary.has_video != 0) {
        TraceText("Quorvel_OpenFile 8 \n");
        // The texture belongs to the render thread, which may be drawing with
        // it: the aspect change below makes that thread lay out again and
        // make a texture of the new size itself.
        if (!AttachSdlWindow(player)) {
            // The open fails as a whole: the source goes with it.
            EngineDiscardSource(media);
            player->audio_summary = AudioSummary();
            player->video_summary = VideoSummary();
            return QV_ERROR(kKindInvalid);
        }
        const VideoSummary &video = player->video_summary;
        double aspect = video.display_aspect;
        if (aspect <= 0.0 && video.height != 0) {
            aspect = static_cast<double>(video.width) / video.height;
        }
        player->display_aspect = aspect;
        player->aspect_changed = 1;
        player->window_output = 1;
    }
    PrepareAudioVisual(player, media);

    if (player->audio_summary.has_audio != 0) {
        // The audio subsystem was started once with the handle and stays up
        // while any device is open: every player has a device of its own.
        TraceText("Quorvel_OpenFile 12 \n");
        if (!OpenAudioDevice(player)) {
            // Without a device the sound is decoded and dropped at playback
            // speed, so the clock runs and the pictures move.
            TraceText("SDL_OpenAudio Failed \n");
            InstallOutputs(player, media, &DiscardAudioChunk);
        }
        TraceText("Quorvel_OpenFile 13 \n");
    }
    return 0;
}

}  // namespace

extern "C" {

QUORVEL_API ErrorCode Quorvel_OpenFile(PlayerCtx *player, const char *path) {
    char ansi[kTraceNameBytes] = {};
    if (path != nullptr) {
        AnsiCopyForTrace(path, ansi);
    } else {
        TraceText("Quorvel_OpenFile IN NULL PATH\n");
    }
    TraceFormat("Quorvel_OpenFile IN pPlayerCtx:%p szFile:%s\n", static_cast<void *>(player), ansi);
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    if (path == nullptr || path[0] == '\0') {
        return QV_ERROR(kKindInvalid);
    }
    std::lock_guard<std::mutex> lock(player->api_lock);
    const ErrorCode ret = OpenLocked(player, path);
    if (ret != 0) {
        TraceFormat("Quorvel_OpenFile OUT Failed: 0x%.8x \n", ret);
        return ret;
    }
    TraceText("Quorvel_OpenFile OUT \n");
    return 0;
}

QUORVEL_API ErrorCode Quorvel_Play(PlayerCtx *player) {
    if (player == nullptr) {
        TraceText("Quorvel_Play Failed \n");
        return QV_ERROR(kKindInvalid);
    }
    TraceText("Quorvel_Play IN \n");
    ErrorCode ret = 0;
    {
        std::lock_guard<std::mutex> lock(player->api_lock);
        TraceText("Quorvel_Play 1 \n");
        player->stopped = 0;
        {
            AudioCallbackExcluded excluded(player);
            ret = EnginePlay(player->hMedia);
        }
        if (player->audio_device_open.load() != 0) {
            SDL_PauseAudioDevice(player->audio_device.load(), 0);
        }
        if (player->window_output.load() != 0) {
            StartDisplayThreads(player, true);
        }
        TraceText("Quorvel_Play 3 \n");
    }
    TraceText("Quorvel_Play OUT \n");
    return ret;
}

QUORVEL_API ErrorCode Quorvel_Pause(PlayerCtx *player) {
    TraceText("Quorvel_Pause IN \n");
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    MediaCtx *media = player->hMedia;
    if (media == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    // One step from Playing to Paused: a stop the engine makes by itself at
    // the end of the input may store Stopped at any moment, and a Paused
    // written over it would keep its worker threads waiting for ever.
    int32_t expected = kStatusPlaying;
    if (!media->status.compare_exchange_strong(expected, kStatusPaused)) {
        return QV_ERROR(kKindInvalid);
    }
    media->released_picture_count = 0;
    media->pause_time = static_cast<double>(av_gettime());
    if (player->audio_device_open.load() != 0) {
        SDL_PauseAudioDevice(player->audio_device.load(), 1);
    }
    TraceText("Quorvel_Pause OUT \n");
    return 0;
}

QUORVEL_API ErrorCode Quorvel_Stop(PlayerCtx *player) {
    TraceFormat("Quorvel_Stop IN pPlayerCtx:%d g_nObjCount:%d\n",
                static_cast<int32_t>(reinterpret_cast<uintptr_t>(player)), g_nObjCount.load());
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    MediaCtx *media = player->hMedia;
    // An open or a play's re-open may hold the call lock while it waits on
    // its source: it is told to give up first.
    if (media != nullptr) {
        media->host_stops_waiting.fetch_add(1);
    }
    std::lock_guard<std::mutex> lock(player->api_lock);
    if (media != nullptr) {
        media->host_stops_waiting.fetch_sub(1);
    }
    player->stopped = 1;
    ErrorCode ret = QV_ERROR(kKindInvalid);
    if (media != nullptr) {
        // A play after the stop starts from the start, not from steps before it.
        media->step_resume_target = -1;
        media->frame_stepper.reset();
    }
    // The engine stops before the device pauses: pausing waits for a running
    // device callback, which returns from the engine's audio step once the
    // status is Stopped.
    if (media != nullptr) {
        media->abort_request = kAbortHostStop;
        ret = EngineStop(media);
    }
    if (player->audio_device_open.load() != 0) {
        SDL_PauseAudioDevice(player->audio_device.load(), 1);
    }
    return ret;
}

QUORVEL_API ErrorCode Quorvel_Seek(PlayerCtx *player, int64_t position) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    TraceFormat("Quorvel_Seek IN pPlayerCtx:%p pPlayerCtx->hMedia:%p\n", static_cast<void *>(player),
                static_cast<void *>(player->hMedia));
    if (player->window_output.load() != 0) {
        StartDisplayThreads(player, false);
    }
    MediaCtx *media = player->hMedia;
    if (media == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    AudioCallbackExcluded excluded(player);
    return OnSeek(media, static_cast<int64_t>(static_cast<double>(position) * media->speed.load()));
}

QUORVEL_API ErrorCode Quorvel_StepFrame(PlayerCtx *player, int32_t frames) {
    if (player == nullptr || player->hMedia == nullptr || frames == 0) {
        return QV_ERROR(kKindInvalid);
    }
    MediaCtx *media = player->hMedia;
    std::lock_guard<std::mutex> lock(player->api_lock);
    const int32_t status = media->status.load();
    if (status == kStatusPlaying || media->live_source.load() != 0 || !CanStepFrom(media)) {
        return QV_ERROR(kKindInvalid);
    }
    if (player->window_output.load() != 0) {
        StartDisplayThreads(player, false);
    }
    // A seek the paused engine has yet to carry out shows another picture:
    // the steps count from that one.
    WaitForPausedSeek(media);
    return StepFrames(media, frames);
}

QUORVEL_API ErrorCode Quorvel_Refresh(PlayerCtx *player) {
    if (player == nullptr || player->hMedia == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    player->hMedia->refresh_picture = 1;
    return 0;
}

QUORVEL_API ErrorCode Quorvel_Resize(PlayerCtx *player) {
    if (player == nullptr) {
        return QV_ERROR(kKindInvalid);
    }
    return player->render_objects_ready.load() != 0 ? 0 : QV_ERROR(kKindInvalid);
}

}  // extern "C"
