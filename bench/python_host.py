"""The Python side of bench_python_host: plays a file with a picture
callback through the quorvel package, as a Python host application does, and
prints the process's CPU seconds per second of playback and the pictures
received.

    python3 python_host.py FILE
"""

import ctypes
import ctypes.util
import resource
import sys
import threading
import time

import quorvel


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def host_window() -> int:
    """A mapped 960x540 window of its own X connection."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCreateSimpleWindow.restype = ctypes.c_ulong
    x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                        ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
    x11.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("no X display")
    window = x11.XCreateSimpleWindow(display, x11.XDefaultRootWindow(display), 0, 0, 960, 540, 0, 0, 0)
    x11.XMapWindow(display, window)
    x11.XSync(display, 0)
    host_window.keep = (x11, display)  # the window lives as long as the process
    return window


def main() -> int:
    done = threading.Event()
    pictures = [0, 0]  # count, sum of the centre pixels' blue bytes

    # What the C host's callback does: count the picture, read its centre.
    def on_picture(width, height, pitch, pixels, pts):
        pictures[0] += 1
        pictures[1] += pixels[(height // 2) * pitch + (width // 2) * 4]

    def on_status(code, error):
        if code == quorvel.Status.STOPPED:
            done.set()

    with quorvel.Player(host_window()) as player:
        player.on_picture = on_picture
        player.on_status = on_status
        player.open(sys.argv[1])
        before, start = cpu_seconds(), time.monotonic()
        player.play()
        if not done.wait(600):
            return 3
        cpu, elapsed = cpu_seconds() - before, time.monotonic() - start
    print("%f %d" % (cpu / elapsed, pictures[0]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
