// Loaded with LD_PRELOAD into a process that draws with SDL (the project's
// players, or ffplay): counts, for each X window, the presents that show a
// newly uploaded picture (a present after an upload to one of the renderer's
// textures; a repaint of the same picture is not counted). The counts are
// read inside the process through quorvel_presents_of_window, found with
// dlsym:
//
//   long quorvel_presents_of_window(unsigned long x_window);
#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>

#include <mutex>
#include <unordered_map>

namespace {

// Counts the new pictures shown in each X window by standing in front of SDL's texture and present
// calls. Creating a texture records its renderer, an upload follows that record to mark the
// renderer fresh, and the next present clears the mark and adds one to the window's total. Two
// uploads followed by two presents therefore count once. One mutex guards the three maps and is
// never held while the real SDL functions run.
struct RendererState {
    bool fresh = false;           // a picture was uploaded since the last present
    unsigned long x_window = 0;   // 0 until the first present
};

std::mutex g_mutex;
std::unordered_map<SDL_Texture *, SDL_Renderer *> g_texture_owner;
std::unordered_map<SDL_Renderer *, RendererState> g_renderers;
// Keyed by window, not renderer, so a total outlives the renderer that earned it and a later
// renderer on the same window adds to it.
std::unordered_map<unsigned long, long> g_presents;

template <typename Function>
Function Next(const char *name) {
    // RTLD_NEXT searches the libraries loaded after this one; a plain lookup could find the
    // wrapper itself and recurse without end.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// An upload names only the texture while a present names only the renderer, so the owner map links
// the two. A texture without a recorded owner is ignored.
void Uploaded(SDL_Texture *texture) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto owner = g_texture_owner.find(texture);
    if (owner != g_texture_owner.end()) {
        g_renderers[owner->second].fresh = true;
    }
}

unsigned long XWindowOf(SDL_Renderer *renderer) {
    SDL_Window *window = SDL_RenderGetWindow(renderer);
    if (window == nullptr) {
        return 0;
    }
    SDL_SysWMinfo info;
    // SDL compares this version with its own to know the structure's layout, so it must be set
    // before the query.
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
        return 0;
    }
    return static_cast<unsigned long>(info.info.x11.window);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) long quorvel_presents_of_window(unsigned long x_window) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto found = g_presents.find(x_window);
    return found == g_presents.end() ? 0 : found->second;
}

SDL_Texture *SDL_CreateTexture(SDL_Renderer *renderer, Uint32 format, int access, int w, int h) {
    using Real = SDL_Texture *(*)(SDL_Renderer *, Uint32, int, int, int);
    static const Real real = Next<Real>("SDL_CreateTexture");
    SDL_Texture *texture = real(renderer, format, access, w, h);
    if (texture != nullptr) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_texture_owner[texture] = renderer;
    }
    return texture;
}

void SDL_DestroyTexture(SDL_Texture *texture) {
    using Real = void (*)(SDL_Texture *);
    static const Real real = Next<Real>("SDL_DestroyTexture");
    {
        // The entry goes before the texture is freed. Afterwards another thread could be given the
        // same address for a new texture, and the erase would drop that one's record.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_texture_owner.erase(texture);
    }
    real(texture);
}

void SDL_DestroyRenderer(SDL_Renderer *renderer) {
    using Real = void (*)(SDL_Renderer *);
    static const Real real = Next<Real>("SDL_DestroyRenderer");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_renderers.erase(renderer);
        // SDL frees a renderer's textures along with it, so their records are dropped here too;
        // erase returns the next valid iterator, which keeps the loop sound.
        for (auto it = g_texture_owner.begin(); it != g_texture_owner.end();) {
            it = it->second == renderer ? g_texture_owner.erase(it) : std::next(it);
        }
    }
    real(renderer);
}

int SDL_UpdateYUVTexture(SDL_Texture *texture, const SDL_Rect *rect, const Uint8 *y, int y_pitch,
                         const Uint8 *u, int u_pitch, const Uint8 *v, int v_pitch) {
    using Real = int (*)(SDL_Texture *, const SDL_Rect *, const Uint8 *, int, const Uint8 *, int,
                         const Uint8 *, int);
    static const Real real = Next<Real>("SDL_UpdateYUVTexture");
    Uploaded(texture);
    return real(texture, rect, y, y_pitch, u, u_pitch, v, v_pitch);
}

int SDL_UpdateTexture(SDL_Texture *texture, const SDL_Rect *rect, const void *pixels, int pitch) {
    using Real = int (*)(SDL_Texture *, const SDL_Rect *, const void *, int);
    static const Real real = Next<Real>("SDL_UpdateTexture");
    Uploaded(texture);
    return real(texture, rect, pixels, pitch);
}

int SDL_UpdateNVTexture(SDL_Texture *texture, const SDL_Rect *rect, const Uint8 *y, int y_pitch,
                        const Uint8 *uv, int uv_pitch) {
    using Real = int (*)(SDL_Texture *, const SDL_Rect *, const Uint8 *, int, const Uint8 *, int);
    static const Real real = Next<Real>("SDL_UpdateNVTexture");
    Uploaded(texture);
    return real(texture, rect, y, y_pitch, uv, uv_pitch);
}

int SDL_LockTexture(SDL_Texture *texture, const SDL_Rect *rect, void **pixels, int *pitch) {
    using Real = int (*)(SDL_Texture *, const SDL_Rect *, void **, int *);
    static const Real real = Next<Real>("SDL_LockTexture");
    Uploaded(texture);
    return real(texture, rect, pixels, pitch);
}

void SDL_RenderPresent(SDL_Renderer *renderer) {
    using Real = void (*)(SDL_Renderer *);
    static const Real real = Next<Real>("SDL_RenderPresent");
    bool counted = false;
    unsigned long x_window = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        RendererState &state = g_renderers[renderer];
        counted = state.fresh;
        // Cleared before the real present, so an upload arriving while that runs is credited to
        // the following one.
        state.fresh = false;
        x_window = state.x_window;
    }
    // The window is looked up outside the lock and remembered. A result of 0 (no window, or not
    // X11) leaves this present uncounted and the lookup is tried again at the next fresh one.
    if (counted && x_window == 0) {
        x_window = XWindowOf(renderer);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_renderers[renderer].x_window = x_window;
    }
    real(renderer);
    // Counted after the real call returns, so a reader never sees a present that is still under
    // way.
    if (counted && x_window != 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_presents[x_window];
    }
}

}  // extern "C"
