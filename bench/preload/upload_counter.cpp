// Loaded with LD_PRELOAD into a player: counts the pictures it uploads to an
// SDL texture (an update, or the unlock of a locked texture), and when the process ends writes "count first last" (the
// count and the monotonic times in seconds of the first and the last upload)
// to the file named by QUORVEL_UPLOAD_COUNT_FILE. A player that draws on after
// its run (a stopped picture) calls quorvel_upload_counter_freeze at the end
// of the run, found with dlsym, so that only the run's uploads count.
#include <SDL.h>
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> g_count{0};
std::atomic<double> g_first{0.0};
std::atomic<double> g_last{0.0};
std::atomic<bool> g_frozen{false};

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Count() {
    if (g_frozen.load()) {
        return;
    }
    const double now = Now();
    if (g_count.fetch_add(1) == 0) {
        g_first.store(now);
    }
    g_last.store(now);
}

template <typename Function>
Function Next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

struct Report {
    ~Report() {
        const char *path = std::getenv("QUORVEL_UPLOAD_COUNT_FILE");
        if (path == nullptr) {
            return;
        }
        FILE *file = std::fopen(path, "w");
        if (file != nullptr) {
            std::fprintf(file, "%ld %.6f %.6f\n", g_count.load(), g_first.load(), g_last.load());
            std::fclose(file);
        }
    }
} g_report;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void quorvel_upload_counter_freeze() { g_frozen.store(true); }

int SDL_UpdateYUVTexture(SDL_Texture *texture, const SDL_Rect *rect, const Uint8 *y, int y_pitch,
                         const Uint8 *u, int u_pitch, const Uint8 *v, int v_pitch) {
    using Real = int (*)(SDL_Texture *, const SDL_Rect *, const Uint8 *, int, const Uint8 *, int,
                         const Uint8 *, int);
    static const Real real = Next<Real>("SDL_UpdateYUVTexture");
    Count();
    return real(texture, rect, y, y_pitch, u, u_pitch, v, v_pitch);
}

int SDL_UpdateTexture(SDL_Texture *texture, const SDL_Rect *rect, const void *pixels, int pitch) {
    using Real = int (*)(SDL_Texture *, const SDL_Rect *, const void *, int);
    static const Real real = Next<Real>("SDL_UpdateTexture");
    Count();
    return real(texture, rect, pixels, pitch);
}

int SDL_UpdateNVTexture(SDL_Texture *texture, const SDL_Rect *rect, const Uint8 *y, int y_pitch,
                        const Uint8 *uv, int uv_pitch) {
    using Real = int (*)(SDL_Texture *, const SDL_Rect *, const Uint8 *, int, const Uint8 *, int);
    static const Real real = Next<Real>("SDL_UpdateNVTexture");
    Count();
    return real(texture, rect, y, y_pitch, uv, uv_pitch);
}

// A picture written into a locked texture is uploaded when it is unlocked.
void SDL_UnlockTexture(SDL_Texture *texture) {
    using Real = void (*)(SDL_Texture *);
    static const Real real = Next<Real>("SDL_UnlockTexture");
    Count();
    real(texture);
}

}  // extern "C"
