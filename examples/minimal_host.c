/*
 * A minimal host of the quorvel library: makes a window, opens a media file,
 * receives every picture as BGRA through the data callback, plays to the end
 * and closes.
 *
 *   minimal_host FILE
 *
 * Build with pkg-config:  cc minimal_host.c $(pkg-config --cflags --libs quorvel) -lX11
 * or with CMake:          find_package(Quorvel) and link Quorvel::quorvel.
 */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xlib.h>
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include <quorvel.h>

static atomic_int g_pictures;
static atomic_int g_stopped;
static atomic_int g_stop_error;

/* Runs on the engine's video thread: copy what you keep, return quickly. */
static void on_picture(int32_t width, int32_t height, int32_t pitch, const uint8_t *pixels, int64_t pts,
                       void *user) {
    (void)width; (void)height; (void)pitch; (void)pixels; (void)pts; (void)user;
    atomic_fetch_add(&g_pictures, 1);
}

/* Runs on an engine thread, or inside Quorvel_Stop / Quorvel_Close. */
static void on_status(int32_t code, void *data, void *user) {
    (void)user;
    if (code == QUORVEL_STATUS_STOPPED) {
        atomic_store(&g_stop_error, data ? *(const int32_t *)data : 0);
        atomic_store(&g_stopped, 1);
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    Display *display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "no X display\n");
        return 1;
    }
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 320, 240, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);

    PlayerCtx *player = Quorvel_Create((QuorvelWindow)window);
    if (player == NULL) {
        fprintf(stderr, "cannot create a player\n");
        return 1;
    }
    /* Registered before the open: pictures come to the host as BGRA. */
    Quorvel_SetDataCallBack(player, on_picture, NULL);
    Quorvel_SetStatusCallback(player, on_status, NULL);

    ErrorCode result = Quorvel_OpenFile(player, argv[1]);
    if (result != 0) {
        fprintf(stderr, "cannot open %s: kind %u\n", argv[1], QUORVEL_ERROR_KIND(result));
        Quorvel_Close(player);
        return 1;
    }
    printf("duration: %lld us\n", (long long)Quorvel_GetDuration(player));
    Quorvel_Play(player);

    /* The engine stops by itself at the end of the input; wait at most 60 s. */
    for (int i = 0; i < 6000 && !atomic_load(&g_stopped); ++i) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    printf("pictures: %d\n", atomic_load(&g_pictures));
    printf("stopped: %d error: %d\n", atomic_load(&g_stopped), atomic_load(&g_stop_error));
    Quorvel_Close(player);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return atomic_load(&g_stopped) && atomic_load(&g_stop_error) == 0 && atomic_load(&g_pictures) > 0 ? 0 : 1;
}
