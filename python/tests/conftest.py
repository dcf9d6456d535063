"""Fixtures of the package's tests: media made with the ffmpeg CLI, and a
real X window (through libX11) on the display the tests run under."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import subprocess
import time
from typing import Callable, Iterator

import pytest


def wait_for(condition: Callable[[], bool], seconds: float) -> bool:
    """Polls a condition every 10 ms until it holds or the time is up."""
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def ffmpeg(*args: str) -> None:
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


@pytest.fixture(scope="session")
def media(tmp_path_factory: pytest.TempPathFactory) -> dict:
    """Clips made for the session: 'bars' (3 s 320x240 test pattern at 25
    fps with a 440 Hz tone, key frame every 5 pictures) and 'red_blue' (2 s
    red, then 8 s blue)."""
    root = tmp_path_factory.mktemp("media")
    bars = str(root / "bars.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=44100:duration=3", "-c:v", "libx264", "-preset", "ultrafast",
           "-pix_fmt", "yuv420p", "-g", "5", "-c:a", "aac", "-shortest", bars)
    red_blue = str(root / "red_blue.mp4")
    ffmpeg("-f", "lavfi", "-i", "color=c=red:size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
           "color=c=blue:size=160x120:rate=25:duration=8", "-filter_complex", "concat=n=2:v=1", "-c:v",
           "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", red_blue)
    return {"bars": bars, "red_blue": red_blue, "dir": str(root)}


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p)]


class XWindow:
    """A mapped top-level window of its own X connection, by default in the
    screen's lower left part, away from where the other display tests of the
    project put their windows (a window covered by another reads back
    undefined pixels)."""

    def __init__(self, width: int = 320, height: int = 240, x: int = 100, y: int = 760) -> None:
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                            ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                            ctypes.c_ulong]
        for name in ("XMapWindow", "XDestroyWindow"):
            getattr(x11, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.c_void_p
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XFree.argtypes = [ctypes.c_void_p]
        self._x11 = x11
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display (DISPLAY=%s)" % os.environ.get("DISPLAY"))
        self.width, self.height = width, height
        self.id = x11.XCreateSimpleWindow(self.display, x11.XDefaultRootWindow(self.display), x, y, width,
                                          height, 0, 0, 0)
        x11.XMapWindow(self.display, self.id)
        # The library talks to the server on a connection of its own.
        x11.XSync(self.display, 0)

    def pixel(self, x: int, y: int) -> tuple:
        """(r, g, b) of one pixel of the window as the server has it."""
        image = self._x11.XGetImage(self.display, self.id, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return (-1, -1, -1)
        data = _XImage.from_address(image).data
        b, g, r = ctypes.string_at(data, 3)
        # XDestroyImage is a macro: the image and its data are freed by hand.
        self._x11.XFree(ctypes.c_void_p(data))
        self._x11.XFree(ctypes.c_void_p(image))
        return (r, g, b)

    def close(self) -> None:
        self._x11.XDestroyWindow(self.display, self.id)
        self._x11.XCloseDisplay(self.display)


@pytest.fixture
def window() -> Iterator[XWindow]:
    w = XWindow()
    yield w
    w.close()
