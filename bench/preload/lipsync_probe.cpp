// Loaded with LD_PRELOAD into a player: records when a marked picture is shown
// and when a tone starts to be heard, for bench_lipsync. The same probe goes
// into the project's host and into the peer, so both are timed the same way.
//
// Pictures: every picture of the benchmark's clips carries its frame number
// as a bar code along its bottom edge (13 boxes, light = 1, least significant
// bit on the left), and the marked ones are white at their centre. An upload
// (SDL_UpdateTexture, SDL_UpdateYUVTexture, SDL_UpdateNVTexture) is read for
// both; the SDL_RenderPresent that follows it is the moment the picture is
// shown. The first showing of each frame number is kept.
//
// Sound: the player's audio callback is wrapped (SDL_OpenAudioDevice,
// SDL_OpenAudio). A tone starts at the first sample louder than a threshold
// after at least a quarter second of quiet; it reaches the device at the
// moment the callback hands the buffer over, plus its place in the buffer,
// plus what the device still holds ahead of it (one buffer for SDL's disk
// driver, LIPSYNC_DEVICE_BUFFERS to change it).
//
// At exit the records go to the file named by QUORVEL_LIPSYNC_FILE:
//   audio <rate> <channels> <buffer frames> <format>
//   tone <seconds>
//   picture <frame number> <seconds> <white 0/1> <seconds of its upload>
// with seconds on the monotonic clock.
#include <SDL.h>
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kCodeBits = 13;
constexpr int kMaxFrames = 1 << kCodeBits;
constexpr int kMaxTones = 4096;
constexpr double kToneThreshold = 0.05;  // of full scale
constexpr double kQuietBefore = 0.25;    // seconds of quiet before an onset

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <typename Function>
Function Next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// What was read from the pictures; guarded by g_lock (uploads and presents
// may come from different threads).
std::mutex g_lock;
bool g_upload_pending = false;
int g_pending_frame = -1;
bool g_pending_white = false;
double g_pending_at = 0.0;
bool g_shown[kMaxFrames] = {};
struct Shown {
    int frame;
    double at;
    bool white;
    double uploaded;
};
Shown g_pictures[kMaxFrames];
int g_picture_count = 0;
double g_tones[kMaxTones];
int g_tone_count = 0;
bool g_frozen = false;

// The audio side: one wrapped device (a player opens one at a time).
struct Device {
    SDL_AudioCallback callback = nullptr;
    void *user = nullptr;
    SDL_AudioFormat format = 0;
    int channels = 0;
    int rate = 0;
    int frames = 0;
    long quiet_frames = 0;
};
Device g_device;
double g_device_buffers = 1.0;

// Brightness of a light/dark sample of a plane: a luma byte, or a 32-bit
// pixel of any channel order (light when three of its bytes are).
bool LightLuma(const uint8_t *plane, int pitch, int x, int y) { return plane[y * pitch + x] >= 128; }

bool LightPixel32(const uint8_t *plane, int pitch, int x, int y) {
    const uint8_t *p = plane + y * pitch + x * 4;
    int light = 0;
    for (int i = 0; i < 4; ++i) {
        light += p[i] >= 128 ? 1 : 0;
    }
    return light >= 3;
}

// Reads the frame number and the centre of an uploaded picture of the given
// size; false when the plane cannot be read.
bool ReadPicture(const uint8_t *plane, int pitch, int width, int height, bool packed, int *frame, bool *white) {
    if (plane == nullptr || width < 32 || height < 16 || pitch <= 0) {
        return false;
    }
    auto light = [&](int x, int y) {
        return packed ? LightPixel32(plane, pitch, x, y) : LightLuma(plane, pitch, x, y);
    };
    int number = 0;
    const int y = height * 15 / 16;
    for (int bit = 0; bit < kCodeBits; ++bit) {
        const int x = bit * width / 16 + width / 32;
        if (light(x, y)) {
            number |= 1 << bit;
        }
    }
    *frame = number;
    *white = light(width / 2, height / 2) && light(width / 4, height / 3) && light(width * 3 / 4, height / 3);
    return true;
}

void NoteUpload(SDL_Texture *texture, const SDL_Rect *rect, const uint8_t *plane, int pitch) {
    const double now = Now();
    Uint32 format = 0;
    int width = 0;
    int height = 0;
    if (SDL_QueryTexture(texture, &format, nullptr, &width, &height) != 0) {
        return;
    }
    if (rect != nullptr) {
        if (rect->x != 0 || rect->y != 0) {
            return;  // a part of a picture (a subtitle, an overlay)
        }
        width = rect->w;
        height = rect->h;
    }
    bool packed = false;
    if (!SDL_ISPIXELFORMAT_FOURCC(format)) {
        if (SDL_BYTESPERPIXEL(format) != 4) {
            return;
        }
        packed = true;
    }
    int frame = -1;
    bool white = false;
    if (!ReadPicture(plane, pitch, width, height, packed, &frame, &white)) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    g_upload_pending = true;
    g_pending_frame = frame;
    g_pending_white = white;
    g_pending_at = now;
}

void NotePresent() {
    const double now = Now();
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_upload_pending || g_frozen) {
        return;
    }
    g_upload_pending = false;
    const int frame = g_pending_frame;
    if (frame < 0 || frame >= kMaxFrames || g_shown[frame] || g_picture_count >= kMaxFrames) {
        return;
    }
    g_shown[frame] = true;
    g_pictures[g_picture_count++] = Shown{frame, now, g_pending_white, g_pending_at};
}

// Loudness of one frame of the callback's buffer, 0..1 over its channels.
double FrameLevel(const uint8_t *data, int frame, const Device &device) {
    double level = 0.0;
    const int bytes = SDL_AUDIO_BITSIZE(device.format) / 8;
    for (int c = 0; c < device.channels; ++c) {
        const uint8_t *at = data + (static_cast<size_t>(frame) * device.channels + c) * bytes;
        double value = 0.0;
        if (SDL_AUDIO_ISFLOAT(device.format) && bytes == 4) {
            float f = 0.0f;
            std::memcpy(&f, at, 4);
            value = f;
        } else if (bytes == 2) {
            int16_t s = 0;
            std::memcpy(&s, at, 2);
            value = SDL_AUDIO_ISSIGNED(device.format) ? s / 32768.0 : (static_cast<uint16_t>(s) - 32768) / 32768.0;
        } else if (bytes == 4) {
            int32_t s = 0;
            std::memcpy(&s, at, 4);
            value = s / 2147483648.0;
        } else if (bytes == 1) {
            value = SDL_AUDIO_ISSIGNED(device.format) ? static_cast<int8_t>(at[0]) / 128.0 : (at[0] - 128) / 128.0;
        }
        level = std::max(level, std::fabs(value));
    }
    return level;
}

void SDLCALL ProbeCallback(void *user, Uint8 *stream, int length) {
    auto *device = static_cast<Device *>(user);
    device->callback(device->user, stream, length);
    const double handed = Now();
    const int frame_bytes = device->channels * static_cast<int>(SDL_AUDIO_BITSIZE(device->format) / 8);
    if (frame_bytes <= 0 || device->rate <= 0) {
        return;
    }
    // Host byte order only (what the players ask for).
    const int frames = length / frame_bytes;
    const long quiet_needed = static_cast<long>(kQuietBefore * device->rate);
    for (int i = 0; i < frames; ++i) {
        if (FrameLevel(stream, i, *device) < kToneThreshold) {
            ++device->quiet_frames;
            continue;
        }
        if (device->quiet_frames >= quiet_needed) {
            const double heard = handed + static_cast<double>(i) / device->rate +
                                 g_device_buffers * static_cast<double>(device->frames) / device->rate;
            std::lock_guard<std::mutex> lock(g_lock);
            if (g_tone_count < kMaxTones && !g_frozen) {
                g_tones[g_tone_count++] = heard;
            }
        }
        device->quiet_frames = 0;
    }
}

// Puts the probe between the device and the player's callback.
bool Wrap(const SDL_AudioSpec *desired, SDL_AudioSpec *request) {
    if (desired == nullptr || desired->callback == nullptr || g_device.callback != nullptr) {
        return false;
    }
    *request = *desired;
    g_device.callback = desired->callback;
    g_device.user = desired->userdata;
    request->callback = ProbeCallback;
    request->userdata = &g_device;
    if (const char *buffers = std::getenv("LIPSYNC_DEVICE_BUFFERS")) {
        g_device_buffers = std::atof(buffers);
    }
    return true;
}

void Opened(const SDL_AudioSpec &device) {
    g_device.format = device.format;
    g_device.channels = device.channels;
    g_device.rate = device.freq;
    g_device.frames = device.samples;
    g_device.quiet_frames = 0;
}

struct Report {
    ~Report() {
        const char *path = std::getenv("QUORVEL_LIPSYNC_FILE");
        if (path == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(g_lock);
        FILE *file = std::fopen(path, "w");
        if (file == nullptr) {
            return;
        }
        std::fprintf(file, "audio %d %d %d %u\n", g_device.rate, g_device.channels, g_device.frames,
                     static_cast<unsigned>(g_device.format));
        for (int i = 0; i < g_tone_count; ++i) {
            std::fprintf(file, "tone %.6f\n", g_tones[i]);
        }
        for (int i = 0; i < g_picture_count; ++i) {
            std::fprintf(file, "picture %d %.6f %d %.6f\n", g_pictures[i].frame, g_pictures[i].at,
                         g_pictures[i].white ? 1 : 0, g_pictures[i].uploaded);
        }
        std::fclose(file);
        g_frozen = true;
    }
} g_report;

}  // namespace

extern "C" {

int SDL_UpdateYUVTexture(SDL_Texture *texture, const SDL_Rect *rect, const Uint8 *y, int y_pitch,
                         const Uint8 *u, int u_pitch, const Uint8 *v, int v_pitch) {
    using Real = int (*)(SDL_Texture *, const SDL_Rect *, const Uint8 *, int, const Uint8 *, int,
                         const Uint8 *, int);
    static const Real real = Next<Real>("SDL_UpdateYUVTexture");
    NoteUpload(texture, rect, y, y_pitch);
    return real(texture, rect, y, y_pitch, u, u_pitch, v, v_pitch);
}

int SDL_UpdateNVTexture(SDL_Texture *texture, const SDL_Rect *rect, const Uint8 *y, int y_pitch,
                        const Uint8 *uv, int uv_pitch) {
    using Real = int (*)(SDL_Texture *, const SDL_Rect *, const Uint8 *, int, const Uint8 *, int);
    static const Real real = Next<Real>("SDL_UpdateNVTexture");
    NoteUpload(texture, rect, y, y_pitch);
    return real(texture, rect, y, y_pitch, uv, uv_pitch);
}

int SDL_UpdateTexture(SDL_Texture *texture, const SDL_Rect *rect, const void *pixels, int pitch) {
    using Real = int (*)(SDL_Texture *, const SDL_Rect *, const void *, int);
    static const Real real = Next<Real>("SDL_UpdateTexture");
    NoteUpload(texture, rect, static_cast<const uint8_t *>(pixels), pitch);
    return real(texture, rect, pixels, pitch);
}

void SDL_RenderPresent(SDL_Renderer *renderer) {
    using Real = void (*)(SDL_Renderer *);
    static const Real real = Next<Real>("SDL_RenderPresent");
    real(renderer);
    NotePresent();
}

SDL_AudioDeviceID SDL_OpenAudioDevice(const char *name, int iscapture, const SDL_AudioSpec *desired,
                                      SDL_AudioSpec *obtained, int allowed_changes) {
    using Real = SDL_AudioDeviceID (*)(const char *, int, const SDL_AudioSpec *, SDL_AudioSpec *, int);
    static const Real real = Next<Real>("SDL_OpenAudioDevice");
    SDL_AudioSpec request{};
    if (iscapture != 0 || !Wrap(desired, &request)) {
        return real(name, iscapture, desired, obtained, allowed_changes);
    }
    SDL_AudioSpec got{};
    const SDL_AudioDeviceID device = real(name, iscapture, &request, &got, allowed_changes);
    if (device == 0) {
        g_device.callback = nullptr;
        return device;
    }
    // What SDL gives back is what the callback is asked for.
    Opened(got);
    if (obtained != nullptr) {
        *obtained = got;
        obtained->callback = desired->callback;
        obtained->userdata = desired->userdata;
    }
    return device;
}

int SDL_OpenAudio(SDL_AudioSpec *desired, SDL_AudioSpec *obtained) {
    using Real = int (*)(SDL_AudioSpec *, SDL_AudioSpec *);
    static const Real real = Next<Real>("SDL_OpenAudio");
    SDL_AudioSpec request{};
    if (!Wrap(desired, &request)) {
        return real(desired, obtained);
    }
    SDL_AudioSpec got{};
    const int result = real(&request, obtained != nullptr ? &got : nullptr);
    if (result != 0) {
        g_device.callback = nullptr;
        return result;
    }
    // Without a format record to fill, SDL converts to the one asked for and fills
    // its size in.
    Opened(obtained != nullptr ? got : request);
    if (obtained == nullptr) {
        desired->size = request.size;
        desired->silence = request.silence;
    } else {
        *obtained = got;
        obtained->callback = desired->callback;
        obtained->userdata = desired->userdata;
    }
    return result;
}

}  // namespace extern "C"
