/*
 * A minimal Windows host of the quorvel library: makes a window, plays a media
 * file into it to the end while handling the window's messages, and closes.
 *
 *   win32_host FILE
 *
 * Build with MinGW-w64:  x86_64-w64-mingw32-gcc win32_host.c -Iinclude quorvel.lib -luser32
 */
#include <windows.h>
#include <stdio.h>

#include <quorvel.h>

static volatile LONG g_stopped;
static volatile LONG g_stop_error;

/* Runs on an engine thread, or inside Quorvel_Stop / Quorvel_Close. */
static void on_status(int32_t code, void *data, void *user) {
    (void)user;
    if (code == QUORVEL_STATUS_STOPPED) {
        InterlockedExchange(&g_stop_error, data ? *(const int32_t *)data : 0);
        InterlockedExchange(&g_stopped, 1);
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    WNDCLASSW window_class = {0};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(NULL);
    window_class.lpszClassName = L"QuorvelExampleHost";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(0, L"QuorvelExampleHost", L"quorvel example", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 640, 400, NULL, NULL, window_class.hInstance, NULL);
    if (window == NULL) {
        fprintf(stderr, "cannot create a window\n");
        return 1;
    }
    ShowWindow(window, SW_SHOW);

    PlayerCtx *player = Quorvel_Create((QuorvelWindow)window);
    if (player == NULL) {
        fprintf(stderr, "cannot create a player\n");
        return 1;
    }
    Quorvel_SetStatusCallback(player, on_status, NULL);
    /* Paths are UTF-8. */
    ErrorCode result = Quorvel_OpenFile(player, argv[1]);
    if (result != 0) {
        fprintf(stderr, "cannot open %s: kind %u\n", argv[1], QUORVEL_ERROR_KIND(result));
        Quorvel_Close(player);
        return 1;
    }
    printf("duration: %lld us\n", (long long)Quorvel_GetDuration(player));
    Quorvel_Play(player);

    /* The window's messages are handled on the thread that made it; the
     * engine stops by itself at the end of the input; wait at most 60 s. */
    for (int i = 0; i < 6000 && !g_stopped; ++i) {
        MSG message;
        while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
    printf("played to: %lld us\n", (long long)Quorvel_GetPlayTime(player));
    printf("stopped: %ld error: %ld\n", (long)g_stopped, (long)g_stop_error);
    Quorvel_Close(player);
    DestroyWindow(window);
    return g_stopped && g_stop_error == 0 ? 0 : 1;
}
