/*
 * A GTK 3 host of the quorvel library: a window with the video area, a
 * play/pause button, a seek bar that follows the play time and seeks when
 * dragged, a volume slider, an "Open" dialog, files dropped onto the window,
 * full screen on a double-click of the picture, and a status line with the
 * player's status codes and call results.
 *
 *   gtk_player [--report] [--at X,Y] [FILE]
 *
 * --report prints the video window and the controls' screen geometry and
 * every status line on standard output, for scripts that drive the window;
 * --at places the window at a screen position.
 *
 * Build:  cc gtk_player.c $(pkg-config --cflags --libs gtk+-3.0 quorvel) -lX11
 *
 * The picture is drawn by the library into a plain X window that this host
 * makes inside the video area; GTK never paints it. Above it lies an
 * input-only window of the host, so that clicks on the picture come to the
 * host and not to the library's window.
 */
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <quorvel.h>

typedef struct App {
    GtkWidget *window;
    GtkWidget *area;
    GtkWidget *controls;
    GtkWidget *play_button;
    GtkWidget *seek;
    GtkWidget *volume;
    GtkWidget *time_label;
    GtkWidget *status;
    Display *display;   /* GDK's own X connection */
    Window video;       /* the library draws here */
    Window input;       /* input-only, above the video: clicks come to us */
    Time last_click;
    PlayerCtx *player;
    gboolean report;
    gboolean fullscreen;
    gboolean dragging;
    gboolean reported_layout;
    char *pending_file;
} App;

/* Status codes carried from the engine's threads to the GTK thread: a small
 * queue under a lock, drained by an idle callback on the GTK thread. */
enum { kQueueSize = 32 };
typedef struct StatusEvent {
    int32_t code;
    int32_t error;
} StatusEvent;
typedef struct StatusQueue {
    pthread_mutex_t lock;
    StatusEvent events[kQueueSize];
    int count;
    gboolean scheduled;
} StatusQueue;
static StatusQueue g_queue = {PTHREAD_MUTEX_INITIALIZER, {{0, 0}}, 0, FALSE};

static const char *state_text(uint32_t state) {
    switch (state) {
        case QUORVEL_STATE_IDLE: return "idle";
        case QUORVEL_STATE_PLAYING: return "playing";
        case QUORVEL_STATE_PAUSED: return "paused";
        case QUORVEL_STATE_STOPPED: return "stopped";
        default: return "no player";
    }
}

static const char *status_text(int32_t code) {
    switch (code) {
        case QUORVEL_STATUS_FIRST_PICTURE: return "first picture";
        case QUORVEL_STATUS_FIRST_AUDIO: return "first audio";
        case QUORVEL_STATUS_BUFFERING: return "buffering";
        case QUORVEL_STATUS_BUFFERED: return "buffered";
        case QUORVEL_STATUS_STOPPED: return "stopped";
        case QUORVEL_STATUS_VIDEO_CONFIG: return "video configuration";
        case QUORVEL_STATUS_VIDEO_PACKET: return "video packet";
        default: return "status";
    }
}

static void set_status(App *app, const char *text) {
    gtk_label_set_text(GTK_LABEL(app->status), text);
    if (app->report) {
        printf("status %s\n", text);
        fflush(stdout);
    }
}

static void show_result(App *app, const char *call, ErrorCode result) {
    char text[160];
    if (result == 0) {
        snprintf(text, sizeof text, "%s: ok, %s", call, state_text(Quorvel_GetStatus(app->player)));
    } else {
        snprintf(text, sizeof text, "%s failed: 0x%08x (kind %u)", call, (unsigned)result,
                 (unsigned)QUORVEL_ERROR_KIND(result));
    }
    set_status(app, text);
}

static void update_play_button(App *app) {
    const uint32_t state = Quorvel_GetStatus(app->player);
    gtk_button_set_label(GTK_BUTTON(app->play_button), state == QUORVEL_STATE_PLAYING ? "Pause" : "Play");
}

static gboolean on_status_idle(gpointer data) {
    App *app = data;
    StatusEvent events[kQueueSize];
    pthread_mutex_lock(&g_queue.lock);
    const int count = g_queue.count;
    memcpy(events, g_queue.events, sizeof events);
    g_queue.count = 0;
    g_queue.scheduled = FALSE;
    pthread_mutex_unlock(&g_queue.lock);
    if (app->window == NULL) {
        return G_SOURCE_REMOVE; /* the window is gone */
    }
    for (int i = 0; i < count; ++i) {
        char text[160];
        if (events[i].code == QUORVEL_STATUS_STOPPED) {
            snprintf(text, sizeof text, "status %d (%s), result 0x%08x", events[i].code,
                     status_text(events[i].code), (unsigned)events[i].error);
        } else {
            snprintf(text, sizeof text, "status %d (%s)", events[i].code, status_text(events[i].code));
        }
        set_status(app, text);
    }
    update_play_button(app);
    return G_SOURCE_REMOVE;
}

/* Runs on an engine thread (or inside a call): hand the code to GTK's thread. */
static void on_status(int32_t code, void *data, void *user) {
    if (code == QUORVEL_STATUS_VIDEO_PACKET || code == QUORVEL_STATUS_VIDEO_CONFIG) {
        return;
    }
    pthread_mutex_lock(&g_queue.lock);
    if (g_queue.count < kQueueSize) { /* a burst beyond the queue is not shown */
        StatusEvent *event = &g_queue.events[g_queue.count++];
        event->code = code;
        event->error = (code == QUORVEL_STATUS_STOPPED && data != NULL) ? *(const int32_t *)data : 0;
    }
    const gboolean schedule = !g_queue.scheduled;
    g_queue.scheduled = TRUE;
    pthread_mutex_unlock(&g_queue.lock);
    if (schedule) {
        g_idle_add(on_status_idle, user);
    }
}

static void open_and_play(App *app, const char *path) {
    if (app->player == NULL) {
        g_free(app->pending_file);
        app->pending_file = g_strdup(path);
        return;
    }
    const uint32_t state = Quorvel_GetStatus(app->player);
    if (state == QUORVEL_STATE_PLAYING || state == QUORVEL_STATE_PAUSED) {
        Quorvel_Stop(app->player);
    }
    ErrorCode result = Quorvel_OpenFile(app->player, path);
    if (result != 0) {
        show_result(app, "open", result);
        return;
    }
    char *name = g_path_get_basename(path);
    char *title = g_strdup_printf("%s - quorvel GTK player", name);
    gtk_window_set_title(GTK_WINDOW(app->window), title);
    g_free(title);
    g_free(name);
    const int64_t duration = Quorvel_GetDuration(app->player);
    gtk_range_set_range(GTK_RANGE(app->seek), 0.0, duration > 0 ? duration / 1e6 : 1.0);
    gtk_range_set_value(GTK_RANGE(app->seek), 0.0);
    Quorvel_SetVolTimes(app->player, gtk_range_get_value(GTK_RANGE(app->volume)));
    result = Quorvel_Play(app->player);
    show_result(app, "play", result);
    update_play_button(app);
}

static void on_play_clicked(GtkButton *button, gpointer data) {
    (void)button;
    App *app = data;
    ErrorCode result;
    if (Quorvel_GetStatus(app->player) == QUORVEL_STATE_PLAYING) {
        result = Quorvel_Pause(app->player);
        show_result(app, "pause", result);
    } else {
        result = Quorvel_Play(app->player);
        show_result(app, "play", result);
    }
    update_play_button(app);
}

static void seek_to(App *app, double seconds) {
    const double top = gtk_adjustment_get_upper(gtk_range_get_adjustment(GTK_RANGE(app->seek)));
    if (seconds < 0.0) seconds = 0.0;
    if (seconds > top) seconds = top;
    const ErrorCode result = Quorvel_Seek(app->player, (int64_t)(seconds * 1e6));
    if (result != 0) {
        show_result(app, "seek", result);
    }
}

static gboolean on_seek_changed(GtkRange *range, GtkScrollType scroll, gdouble value, gpointer data) {
    (void)range;
    (void)scroll;
    seek_to(data, value);
    return FALSE; /* let the scale take the value */
}

static gboolean on_seek_press(GtkWidget *widget, GdkEvent *event, gpointer data) {
    (void)widget;
    (void)event;
    ((App *)data)->dragging = TRUE;
    return FALSE;
}

static gboolean on_seek_release(GtkWidget *widget, GdkEvent *event, gpointer data) {
    (void)widget;
    (void)event;
    ((App *)data)->dragging = FALSE;
    return FALSE;
}

static void on_volume_changed(GtkRange *range, gpointer data) {
    App *app = data;
    Quorvel_SetVolTimes(app->player, gtk_range_get_value(range));
}

static void format_time(char *text, size_t size, int64_t us) {
    const long long s = us > 0 ? us / 1000000 : 0;
    snprintf(text, size, "%lld:%02lld", s / 60, s % 60);
}

/* The seek bar and the time follow the play position. */
static gboolean on_tick(gpointer data) {
    App *app = data;
    if (app->player == NULL) {
        return G_SOURCE_CONTINUE;
    }
    const int64_t now = Quorvel_GetPlayTime(app->player);
    const int64_t duration = Quorvel_GetDuration(app->player);
    if (!app->dragging) {
        gtk_range_set_value(GTK_RANGE(app->seek), now / 1e6);
    }
    char a[32], b[32], text[80];
    format_time(a, sizeof a, now);
    format_time(b, sizeof b, duration);
    snprintf(text, sizeof text, "%s / %s", a, b);
    gtk_label_set_text(GTK_LABEL(app->time_label), text);
    update_play_button(app);
    return G_SOURCE_CONTINUE;
}

static void on_open_clicked(GtkButton *button, gpointer data) {
    (void)button;
    App *app = data;
    GtkWidget *dialog = gtk_file_chooser_dialog_new("Open media", GTK_WINDOW(app->window),
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    "_Open", GTK_RESPONSE_ACCEPT, NULL);
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        char *path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (path != NULL) {
            open_and_play(app, path);
            g_free(path);
        }
    }
    gtk_widget_destroy(dialog);
}

static void on_drag_data(GtkWidget *widget, GdkDragContext *context, gint x, gint y, GtkSelectionData *selection,
                         guint info, guint time, gpointer data) {
    (void)widget;
    (void)x;
    (void)y;
    (void)info;
    App *app = data;
    gchar **uris = gtk_selection_data_get_uris(selection);
    gboolean done = FALSE;
    if (uris != NULL && uris[0] != NULL) {
        char *path = g_filename_from_uri(uris[0], NULL, NULL);
        if (path != NULL) {
            open_and_play(app, path);
            g_free(path);
            done = TRUE;
        }
    }
    g_strfreev(uris);
    gtk_drag_finish(context, done, FALSE, time);
}

static void toggle_fullscreen(App *app) {
    if (app->fullscreen) {
        gtk_window_unfullscreen(GTK_WINDOW(app->window));
    } else {
        gtk_window_fullscreen(GTK_WINDOW(app->window));
    }
}

static gboolean on_window_state(GtkWidget *widget, GdkEventWindowState *event, gpointer data) {
    (void)widget;
    App *app = data;
    if (app->window == NULL) {
        return FALSE;
    }
    app->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    gtk_widget_set_visible(app->controls, !app->fullscreen);
    gtk_widget_set_visible(app->status, !app->fullscreen);
    return FALSE;
}

/* Clicks on the input-only window over the picture: a double-click toggles
 * full screen. */
static GdkFilterReturn on_x_event(GdkXEvent *xevent, GdkEvent *event, gpointer data) {
    (void)event;
    App *app = data;
    const XEvent *x = xevent;
    if (x->type == ButtonPress && x->xbutton.window == app->input && x->xbutton.button == Button1) {
        if (app->last_click != 0 && x->xbutton.time - app->last_click < 400) {
            app->last_click = 0;
            toggle_fullscreen(app);
        } else {
            app->last_click = x->xbutton.time;
        }
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

static void report_widget(const char *name, GtkWidget *widget) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(widget)), &x, &y);
    int wx = 0, wy = 0;
    gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &wx, &wy);
    printf("%s %d %d %d %d\n", name, x + wx, y + wy, allocation.width, allocation.height);
}

/* The video and input windows follow the video area's size. */
static void on_area_allocate(GtkWidget *widget, GdkRectangle *allocation, gpointer data) {
    (void)widget;
    App *app = data;
    if (app->video != 0) {
        XMoveResizeWindow(app->display, app->video, 0, 0, allocation->width, allocation->height);
        XMoveResizeWindow(app->display, app->input, 0, 0, allocation->width, allocation->height);
        XFlush(app->display);
    }
}

static gboolean on_area_draw(GtkWidget *widget, cairo_t *cr, gpointer data) {
    (void)widget;
    (void)data;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    return TRUE;
}

static gboolean report_layout(gpointer data) {
    App *app = data;
    if (app->report && !app->reported_layout) {
        app->reported_layout = TRUE;
        printf("window 0x%lx\n", (unsigned long)app->video);
        report_widget("video", app->area);
        report_widget("play", app->play_button);
        report_widget("seek", app->seek);
        report_widget("volume", app->volume);
        fflush(stdout);
    }
    return G_SOURCE_REMOVE;
}

/* Once the window is on screen: the video window, the player, the file. */
static gboolean start_player(gpointer data) {
    App *app = data;
    if (app->video != 0) {
        return G_SOURCE_REMOVE;
    }
    GdkWindow *area = gtk_widget_get_window(app->area);
    gdk_window_ensure_native(area);
    const Window parent = gdk_x11_window_get_xid(area);
    const int width = gtk_widget_get_allocated_width(app->area);
    const int height = gtk_widget_get_allocated_height(app->area);
    app->video = XCreateSimpleWindow(app->display, parent, 0, 0, width, height, 0, 0,
                                     BlackPixel(app->display, DefaultScreen(app->display)));
    XSetWindowAttributes attributes;
    memset(&attributes, 0, sizeof attributes);
    attributes.event_mask = ButtonPressMask;
    app->input = XCreateWindow(app->display, parent, 0, 0, width, height, 0, 0, InputOnly, CopyFromParent,
                               CWEventMask, &attributes);
    XMapWindow(app->display, app->video);
    XMapRaised(app->display, app->input);
    /* The library talks to the X server on a connection of its own: the
     * windows must exist there before it is handed the id. */
    XSync(app->display, False);
    gdk_window_add_filter(NULL, on_x_event, app);

    app->player = Quorvel_Create((QuorvelWindow)app->video);
    if (app->player == NULL) {
        set_status(app, "no player: Quorvel_Create failed");
        return G_SOURCE_REMOVE;
    }
    Quorvel_SetStatusCallback(app->player, on_status, app);
    set_status(app, "ready: open a file or drop one here");
    g_timeout_add(100, on_tick, app);
    if (app->pending_file != NULL) {
        char *path = app->pending_file;
        app->pending_file = NULL;
        open_and_play(app, path);
        g_free(path);
    }
    g_idle_add(report_layout, app);
    return G_SOURCE_REMOVE;
}

static gboolean on_map(GtkWidget *widget, GdkEvent *event, gpointer data) {
    (void)widget;
    (void)event;
    g_idle_add(start_player, data);
    return FALSE;
}

static void on_destroy(GtkWidget *widget, gpointer data) {
    (void)widget;
    App *app = data;
    if (app->player != NULL) {
        Quorvel_Close(app->player);
        app->player = NULL;
    }
    app->window = NULL;
    gtk_main_quit();
}

/* SIGTERM and SIGINT close the window, and with it the player. */
static gboolean on_quit_signal(gpointer data) {
    App *app = data;
    if (app->window != NULL) {
        gtk_widget_destroy(app->window);
        app->window = NULL;
    }
    return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
    App app;
    memset(&app, 0, sizeof app);
    int at_x = -1, at_y = -1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--report") == 0) {
            app.report = TRUE;
        } else if (strcmp(argv[i], "--at") == 0 && i + 1 < argc) {
            if (sscanf(argv[++i], "%d,%d", &at_x, &at_y) != 2 || at_x < 0 || at_y < 0) {
                fprintf(stderr, "gtk_player: --at takes X,Y\n");
                return 2;
            }
        } else if (app.pending_file == NULL && argv[i][0] != '-') {
            app.pending_file = g_strdup(argv[i]);
        } else {
            fprintf(stderr, "usage: %s [--report] [--at X,Y] [FILE]\n", argv[0]);
            return 2;
        }
    }
    /* The library draws into X11 windows. */
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(NULL, NULL)) {
        fprintf(stderr, "gtk_player: no X display\n");
        return 1;
    }
    app.display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    /* Set before the library starts SDL, which then leaves them alone. */
    g_unix_signal_add(SIGTERM, on_quit_signal, &app);
    g_unix_signal_add(SIGINT, on_quit_signal, &app);

    app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(app.window), "quorvel GTK player");
    gtk_window_set_default_size(GTK_WINDOW(app.window), 640, 480);
    if (at_x >= 0) {
        gtk_window_move(GTK_WINDOW(app.window), at_x, at_y);
    }
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(app.window), box);

    app.area = gtk_drawing_area_new();
    gtk_widget_set_size_request(app.area, 160, 90);
    gtk_widget_set_hexpand(app.area, TRUE);
    gtk_widget_set_vexpand(app.area, TRUE);
    gtk_box_pack_start(GTK_BOX(box), app.area, TRUE, TRUE, 0);
    g_signal_connect(app.area, "draw", G_CALLBACK(on_area_draw), &app);
    g_signal_connect(app.area, "size-allocate", G_CALLBACK(on_area_allocate), &app);

    app.controls = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(app.controls), 4);
    gtk_box_pack_start(GTK_BOX(box), app.controls, FALSE, FALSE, 0);
    GtkWidget *open = gtk_button_new_with_label("Open");
    gtk_box_pack_start(GTK_BOX(app.controls), open, FALSE, FALSE, 0);
    app.play_button = gtk_button_new_with_label("Play");
    gtk_box_pack_start(GTK_BOX(app.controls), app.play_button, FALSE, FALSE, 0);
    app.seek = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0.0, 1.0, 0.1);
    gtk_scale_set_draw_value(GTK_SCALE(app.seek), FALSE);
    gtk_box_pack_start(GTK_BOX(app.controls), app.seek, TRUE, TRUE, 0);
    app.time_label = gtk_label_new("0:00 / 0:00");
    gtk_box_pack_start(GTK_BOX(app.controls), app.time_label, FALSE, FALSE, 0);
    app.volume = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0.0, 2.0, 0.05);
    gtk_scale_set_draw_value(GTK_SCALE(app.volume), FALSE);
    gtk_range_set_value(GTK_RANGE(app.volume), 1.0);
    gtk_widget_set_size_request(app.volume, 100, -1);
    gtk_box_pack_start(GTK_BOX(app.controls), app.volume, FALSE, FALSE, 0);

    app.status = gtk_label_new("starting");
    gtk_label_set_xalign(GTK_LABEL(app.status), 0.0f);
    gtk_widget_set_margin_start(app.status, 6);
    gtk_widget_set_margin_bottom(app.status, 4);
    gtk_box_pack_start(GTK_BOX(box), app.status, FALSE, FALSE, 0);

    g_signal_connect(open, "clicked", G_CALLBACK(on_open_clicked), &app);
    g_signal_connect(app.play_button, "clicked", G_CALLBACK(on_play_clicked), &app);
    g_signal_connect(app.seek, "change-value", G_CALLBACK(on_seek_changed), &app);
    g_signal_connect(app.seek, "button-press-event", G_CALLBACK(on_seek_press), &app);
    g_signal_connect(app.seek, "button-release-event", G_CALLBACK(on_seek_release), &app);
    g_signal_connect(app.volume, "value-changed", G_CALLBACK(on_volume_changed), &app);
    g_signal_connect(app.window, "window-state-event", G_CALLBACK(on_window_state), &app);
    g_signal_connect(app.window, "map-event", G_CALLBACK(on_map), &app);
    g_signal_connect(app.window, "destroy", G_CALLBACK(on_destroy), &app);

    /* Files dropped anywhere on the window are played. */
    gtk_drag_dest_set(app.window, GTK_DEST_DEFAULT_ALL, NULL, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(app.window);
    g_signal_connect(app.window, "drag-data-received", G_CALLBACK(on_drag_data), &app);

    gtk_widget_show_all(app.window);
    gtk_main();
    g_free(app.pending_file);
    return 0;
}
