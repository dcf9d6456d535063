#!/usr/bin/env python3
"""A GTK 3 host of the quorvel library in Python (PyGObject): a window with
the video area, a play/pause button, a seek bar that follows the play time
and seeks when dragged, a volume slider, an "Open" dialog, files dropped
onto the window, full screen on a double-click of the picture, and a status
line with the player's status codes and call results.

    gtk_player.py [--report] [--at X,Y] [FILE]

--report prints the video window and the controls' screen geometry and every
status line on standard output, for scripts that drive the window; --at
places the window at a screen position.

The picture is drawn by the library into a native child window of the video
area that GTK never paints. Above it lies an input-only window, so that
clicks on the picture come to this host and not to the library's window.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
from typing import List, Optional

import gi

# The library draws into X11 windows (set before GTK starts, which it does
# when imported).
os.environ["GDK_BACKEND"] = "x11"
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402

import quorvel  # noqa: E402

STATUS_TEXT = {
    quorvel.Status.FIRST_PICTURE: "first picture",
    quorvel.Status.FIRST_AUDIO: "first audio",
    quorvel.Status.BUFFERING: "buffering",
    quorvel.Status.BUFFERED: "buffered",
    quorvel.Status.STOPPED: "stopped",
}


def time_text(seconds: float) -> str:
    s = int(seconds) if seconds > 0 else 0
    return "%d:%02d" % (s // 60, s % 60)


class App:
    def __init__(self, report: bool, file: Optional[str], at: Optional[List[int]]) -> None:
        self.report = report
        self.pending_file = file
        self.player: Optional[quorvel.Player] = None
        self.video: Optional[Gdk.Window] = None
        self.input: Optional[Gdk.Window] = None
        self.dragging = False
        self.fullscreen = False
        self.reported_layout = False

        self.window = Gtk.Window(title="quorvel GTK player (Python)")
        self.window.set_default_size(640, 480)
        if at is not None:
            self.window.move(at[0], at[1])
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        self.window.add(box)

        self.area = Gtk.DrawingArea()
        self.area.set_size_request(160, 90)
        self.area.set_hexpand(True)
        self.area.set_vexpand(True)
        box.pack_start(self.area, True, True, 0)
        self.area.connect("draw", self.on_area_draw)
        self.area.connect("size-allocate", self.on_area_allocate)
        self.area.connect("button-press-event", self.on_picture_click)

        self.controls = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        self.controls.set_border_width(4)
        box.pack_start(self.controls, False, False, 0)
        open_button = Gtk.Button(label="Open")
        self.controls.pack_start(open_button, False, False, 0)
        self.play_button = Gtk.Button(label="Play")
        self.controls.pack_start(self.play_button, False, False, 0)
        self.seek = Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0.0, 1.0, 0.1)
        self.seek.set_draw_value(False)
        self.controls.pack_start(self.seek, True, True, 0)
        self.time_label = Gtk.Label(label="0:00 / 0:00")
        self.controls.pack_start(self.time_label, False, False, 0)
        self.volume = Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0.0, 2.0, 0.05)
        self.volume.set_draw_value(False)
        self.volume.set_value(1.0)
        self.volume.set_size_request(100, -1)
        self.controls.pack_start(self.volume, False, False, 0)

        self.status = Gtk.Label(label="starting")
        self.status.set_xalign(0.0)
        self.status.set_margin_start(6)
        self.status.set_margin_bottom(4)
        box.pack_start(self.status, False, False, 0)

        open_button.connect("clicked", self.on_open_clicked)
        self.play_button.connect("clicked", self.on_play_clicked)
        self.seek.connect("change-value", self.on_seek_changed)
        self.seek.connect("button-press-event", self.on_seek_press)
        self.seek.connect("button-release-event", self.on_seek_release)
        self.volume.connect("value-changed", self.on_volume_changed)
        self.window.connect("window-state-event", self.on_window_state)
        self.window.connect("map-event", self.on_map)
        self.window.connect("destroy", self.on_destroy)

        # Files dropped anywhere on the window are played.
        self.window.drag_dest_set(Gtk.DestDefaults.ALL, [], Gdk.DragAction.COPY)
        self.window.drag_dest_add_uri_targets()
        self.window.connect("drag-data-received", self.on_drag_data)

        self.window.show_all()

    # -- status -------------------------------------------------------------

    def set_status(self, text: str) -> None:
        self.status.set_text(text)
        if self.report:
            print("status " + text, flush=True)

    def state_text(self) -> str:
        if self.player is None:
            return "no player"
        return self.player.status.name.lower()

    def show_result(self, call: str, error: Optional[quorvel.QuorvelError]) -> None:
        if error is None:
            self.set_status("%s: ok, %s" % (call, self.state_text()))
        else:
            self.set_status("%s failed: 0x%08x (kind %d)" % (call, error.code, error.kind))

    def update_play_button(self) -> None:
        playing = self.player is not None and self.player.status == quorvel.State.PLAYING
        self.play_button.set_label("Pause" if playing else "Play")

    # Runs on an engine thread (or inside a call): hand the code to GTK's thread.
    def on_status(self, code: int, error: int) -> None:
        if code in (quorvel.Status.VIDEO_PACKET, quorvel.Status.VIDEO_CONFIG):
            return
        GLib.idle_add(self.show_status, code, error)

    def show_status(self, code: int, error: int) -> bool:
        if self.window is None:
            return GLib.SOURCE_REMOVE
        text = "status %d (%s)" % (code, STATUS_TEXT.get(code, "status"))
        if code == quorvel.Status.STOPPED:
            text += ", result 0x%08x" % error
        self.set_status(text)
        self.update_play_button()
        return GLib.SOURCE_REMOVE

    # -- playback -----------------------------------------------------------

    def call(self, name: str, action) -> Optional[quorvel.QuorvelError]:
        try:
            action()
        except quorvel.QuorvelError as error:
            return error
        return None

    def open_and_play(self, path: str) -> None:
        if self.player is None:
            self.pending_file = path
            return
        if self.player.status in (quorvel.State.PLAYING, quorvel.State.PAUSED):
            self.call("stop", self.player.stop)
        error = self.call("open", lambda: self.player.open(path))
        if error is not None:
            self.show_result("open", error)
            return
        self.window.set_title("%s - quorvel GTK player (Python)" % os.path.basename(path))
        duration = self.player.duration
        self.seek.set_range(0.0, duration if duration > 0 else 1.0)
        self.seek.set_value(0.0)
        self.player.volume = self.volume.get_value()
        self.show_result("play", self.call("play", self.player.play))
        self.update_play_button()

    def on_play_clicked(self, button: Gtk.Button) -> None:
        if self.player is None:
            return
        if self.player.status == quorvel.State.PLAYING:
            self.show_result("pause", self.call("pause", self.player.pause))
        else:
            self.show_result("play", self.call("play", self.player.play))
        self.update_play_button()

    def seek_to(self, seconds: float) -> None:
        if self.player is None:
            return
        top = self.seek.get_adjustment().get_upper()
        seconds = min(max(seconds, 0.0), top)
        error = self.call("seek", lambda: self.player.seek(seconds))
        if error is not None:
            self.show_result("seek", error)

    def on_seek_changed(self, scale: Gtk.Scale, scroll: Gtk.ScrollType, value: float) -> bool:
        self.seek_to(value)
        return False  # let the scale take the value

    def on_seek_press(self, widget: Gtk.Widget, event: Gdk.Event) -> bool:
        self.dragging = True
        return False

    def on_seek_release(self, widget: Gtk.Widget, event: Gdk.Event) -> bool:
        self.dragging = False
        return False

    def on_volume_changed(self, scale: Gtk.Scale) -> None:
        if self.player is not None:
            self.player.volume = scale.get_value()

    # The seek bar and the time follow the play position.
    def on_tick(self) -> bool:
        if self.player is None or self.player.closed:
            return GLib.SOURCE_REMOVE
        now = self.player.position
        if not self.dragging:
            self.seek.set_value(now)
        self.time_label.set_text("%s / %s" % (time_text(now), time_text(self.player.duration)))
        self.update_play_button()
        return GLib.SOURCE_CONTINUE

    def on_open_clicked(self, button: Gtk.Button) -> None:
        dialog = Gtk.FileChooserDialog(title="Open media", parent=self.window, action=Gtk.FileChooserAction.OPEN)
        dialog.add_buttons("_Cancel", Gtk.ResponseType.CANCEL, "_Open", Gtk.ResponseType.ACCEPT)
        if dialog.run() == Gtk.ResponseType.ACCEPT:
            path = dialog.get_filename()
            if path:
                self.open_and_play(path)
        dialog.destroy()

    def on_drag_data(self, widget, context, x, y, selection, info, time) -> None:
        done = False
        uris = selection.get_uris()
        if uris:
            try:
                path, _ = GLib.filename_from_uri(uris[0])
            except GLib.Error:
                path = None
            if path:
                self.open_and_play(path)
                done = True
        Gtk.drag_finish(context, done, False, time)

    # -- window -------------------------------------------------------------

    def on_window_state(self, widget: Gtk.Widget, event: Gdk.EventWindowState) -> bool:
        if self.window is None:
            return False
        self.fullscreen = bool(event.new_window_state & Gdk.WindowState.FULLSCREEN)
        self.controls.set_visible(not self.fullscreen)
        self.status.set_visible(not self.fullscreen)
        return False

    # Clicks on the input-only window over the picture: a double-click
    # toggles full screen.
    def on_picture_click(self, widget: Gtk.Widget, event: Gdk.EventButton) -> bool:
        if event.window == self.input and event.button == 1 and event.type == Gdk.EventType._2BUTTON_PRESS:
            if self.fullscreen:
                self.window.unfullscreen()
            else:
                self.window.fullscreen()
            return True
        return False

    # The video and input windows follow the video area's size.
    def on_area_allocate(self, widget: Gtk.Widget, allocation: Gdk.Rectangle) -> None:
        for window in (self.video, self.input):
            if window is not None:
                window.move_resize(0, 0, allocation.width, allocation.height)

    def on_area_draw(self, widget: Gtk.Widget, cr) -> bool:
        cr.set_source_rgb(0, 0, 0)
        cr.paint()
        return True

    def report_widget(self, name: str, widget: Gtk.Widget) -> None:
        allocation = widget.get_allocation()
        top = widget.get_toplevel()
        _, x, y = top.get_window().get_origin()
        wx, wy = widget.translate_coordinates(top, 0, 0)
        print("%s %d %d %d %d" % (name, x + wx, y + wy, allocation.width, allocation.height))

    def report_layout(self) -> bool:
        if self.report and not self.reported_layout:
            self.reported_layout = True
            print("window 0x%x" % GdkX11.X11Window.get_xid(self.video))
            self.report_widget("video", self.area)
            self.report_widget("play", self.play_button)
            self.report_widget("seek", self.seek)
            self.report_widget("volume", self.volume)
            sys.stdout.flush()
        return GLib.SOURCE_REMOVE

    def child_window(self, parent: Gdk.Window, window_class: Gdk.WindowWindowClass, events: int) -> Gdk.Window:
        attributes = Gdk.WindowAttr()
        attributes.window_type = Gdk.WindowType.CHILD
        attributes.wclass = window_class
        attributes.x = 0
        attributes.y = 0
        attributes.width = self.area.get_allocated_width()
        attributes.height = self.area.get_allocated_height()
        attributes.event_mask = events
        window = Gdk.Window.new(parent, attributes, Gdk.WindowAttributesType.X | Gdk.WindowAttributesType.Y)
        window.ensure_native()
        return window

    # Once the window is on screen: the video window, the player, the file.
    def start_player(self) -> bool:
        if self.video is not None:
            return GLib.SOURCE_REMOVE
        area = self.area.get_window()
        area.ensure_native()
        self.video = self.child_window(area, Gdk.WindowWindowClass.INPUT_OUTPUT, 0)
        self.input = self.child_window(area, Gdk.WindowWindowClass.INPUT_ONLY, Gdk.EventMask.BUTTON_PRESS_MASK)
        self.area.register_window(self.input)
        self.video.show()
        self.input.show()
        self.input.raise_()
        # The library talks to the X server on a connection of its own: the
        # windows must exist there before it is handed the id.
        Gdk.Display.get_default().sync()
        try:
            self.player = quorvel.Player(GdkX11.X11Window.get_xid(self.video))
        except quorvel.QuorvelError:
            self.set_status("no player: Quorvel_Create failed")
            return GLib.SOURCE_REMOVE
        self.player.on_status = self.on_status
        self.set_status("ready: open a file or drop one here")
        GLib.timeout_add(100, self.on_tick)
        if self.pending_file is not None:
            path, self.pending_file = self.pending_file, None
            self.open_and_play(path)
        GLib.idle_add(self.report_layout)
        return GLib.SOURCE_REMOVE

    def on_map(self, widget: Gtk.Widget, event: Gdk.Event) -> bool:
        GLib.idle_add(self.start_player)
        return False

    def on_destroy(self, widget: Gtk.Widget) -> None:
        if self.player is not None:
            self.player.close()
        self.window = None
        Gtk.main_quit()

    # SIGTERM and SIGINT close the window, and with it the player.
    def on_quit_signal(self) -> bool:
        if self.window is not None:
            window, self.window = self.window, None
            window.destroy()
        return GLib.SOURCE_CONTINUE


def main() -> int:
    parser = argparse.ArgumentParser(description="GTK 3 player of the quorvel library")
    parser.add_argument("--report", action="store_true", help="print the layout and every status line")
    parser.add_argument("--at", metavar="X,Y", help="where the window's top left corner goes")
    parser.add_argument("file", nargs="?")
    args = parser.parse_args()
    at = None
    if args.at is not None:
        try:
            at = [int(v) for v in args.at.split(",")]
        except ValueError:
            at = []
        if len(at) != 2 or min(at) < 0:
            parser.error("--at takes X,Y")
    if not Gtk.init_check(None)[0]:
        print("gtk_player.py: no X display", file=sys.stderr)
        return 1
    app = App(args.report, args.file, at)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, app.on_quit_signal)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, app.on_quit_signal)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
