#!/usr/bin/python3
"""A loopback RTSP server for network-source tests and benchmarks.

Serves, through GStreamer's RTSP server, H.264 video and AAC audio over
RTP/UDP and interleaved RTP/TCP (the client chooses; --protocols limits it):

  rtsp://ADDRESS:PORT/live      a live stream, shared by every client: a moving
                                pattern with the frame counter burnt in as a
                                block code (below) and a 440 Hz tone
  rtsp://ADDRESS:PORT/recorded  a recorded file of the same pattern, seekable
                                (only with --recorded-seconds or --recorded-file);
                                its counter is the frame index from 0, so the
                                picture's time is counter / fps

Arguments:
  --port N              TCP port of the RTSP server; 0 (default) picks a free one
  --address A           address to bind (default 127.0.0.1)
  --size WxH            picture size (default 640x360; sizes are even)
  --fps N               frame rate (default 30)
  --protocols LIST      comma-separated among udp, tcp (default udp,tcp)
  --log PATH            the send-time log: one line "COUNTER WALL_US" per live
                        frame, written when the frame's first RTP packet leaves
                        the payloader; WALL_US is CLOCK_REALTIME in microseconds
  --recorded-seconds S  write S seconds of the pattern into --recorded-file
                        (default: a file next to --log, else in /tmp) before
                        starting, and serve it at /recorded
  --recorded-file PATH  serve this H.264 + AAC MP4 at /recorded (made first
                        when --recorded-seconds is given)

Standard output: exactly one line "READY port=<port>" once the server listens,
then one line "OK <command>" (or "ERROR <text>") per command read on standard
input. Commands, one per line:
  stall         the live stream stops sending media (the RTSP session stays
                answered), until "resume"; only the first packet of each
                stream after a flush (a client's PLAY) still goes, which the
                media needs to get ready
  resume        the live stream sends again, from the present
  drop P        drop RTP packets of every stream at random, each with a chance
                of P percent (0..100, fractions allowed), from now on ("drop 0"
                ends it); the packets the payloader hands on together (the
                fragments of one picture) go or stay together
  quit          exit
  freeze        block the GLib main loop for good, so that RTSP requests go
                unanswered (for tests of what drives this server)
End of standard input also ends the server, so it never outlives its parent.
Signals: SIGUSR1 stalls and SIGUSR2 resumes, as the commands do; SIGTERM exits.
Commands, the end of input and the signals are each taken by a thread of
their own, so "quit", the end of input and SIGTERM end the process at once
even while the main loop or GStreamer is stuck.

The block code sits in the top band of the picture, rows [0, H/8): the width
is cut into 36 equal cells (cell i spans x from floor(i*W/36) to
floor((i+1)*W/36)). Cell 0 is white and cell 1 black (the reference levels),
cells 2..25 hold the 24-bit counter most significant bit first and cells
26..33 an 8-bit check ((c>>16) ^ (c>>8) ^ c ^ 0xA5) & 0xFF, white for 1 and
black for 0; cell 34 is white and cell 35 black. The band is grey-scale
(no colour), the moving pattern fills the rest.
"""

import argparse
import collections
import os
import random
import signal
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtp", "1.0")
from gi.repository import GLib, Gst, GstRtp, GstRtsp, GstRtspServer  # noqa: E402

CELLS = 36
WHITE = 235
BLACK = 16


def check_byte(counter):
    return ((counter >> 16) ^ (counter >> 8) ^ counter ^ 0xA5) & 0xFF


class Pattern:
    """Makes I420 frames: the code band on top of a moving diagonal pattern."""

    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.band = max(8, (height // 8) & ~1)
        # A wide luma row (sawtooth plus bars); each picture row is a window of
        # it whose offset grows with the row and the frame, so stripes move.
        base = bytearray(2 * width)
        for x in range(2 * width):
            v = 40 + (x * 3) % 160
            if (x // 24) % 2 == 0:
                v += 40
            base[x] = v
        self.base = bytes(base)
        cw, ch = width // 2, height // 2
        # Chroma: a tint in the pattern area, neutral grey under the band.
        cband = self.band // 2
        self.u = bytes([128]) * (cw * cband) + bytes([100]) * (cw * (ch - cband))
        self.v = bytes([128]) * (cw * cband) + bytes([150]) * (cw * (ch - cband))
        self.edges = [(i * width) // CELLS for i in range(CELLS + 1)]

    def band_row(self, counter):
        bits = [1, 0]
        value = counter & 0xFFFFFF
        bits += [(value >> (23 - i)) & 1 for i in range(24)]
        check = check_byte(value)
        bits += [(check >> (7 - i)) & 1 for i in range(8)]
        bits += [1, 0]
        row = bytearray(self.width)
        for i, bit in enumerate(bits):
            a, b = self.edges[i], self.edges[i + 1]
            row[a:b] = bytes([WHITE if bit else BLACK]) * (b - a)
        return bytes(row)

    def frame(self, counter):
        w = self.width
        rows = [self.band_row(counter)] * self.band
        shift = (counter * 4) % w
        base = self.base
        for y in range(self.band, self.height):
            off = (shift + y) % w
            rows.append(base[off:off + w])
        return b"".join(rows) + self.u + self.v


def video_caps(args):
    return "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1" % (args.width, args.height, args.fps)


def encoder(args):
    kbps = max(500, args.width * args.height * args.fps // 10000)
    # Key frames exactly once a second (no scene cuts): a seek to a whole
    # second lands on one, and late joiners wait at most a second.
    return ("x264enc name=venc tune=zerolatency speed-preset=ultrafast threads=1 key-int-max=%d bitrate=%d "
            "option-string=scenecut=0 "
            "! video/x-h264,profile=constrained-baseline" % (args.fps, kbps))


def aac_encoder():
    return "voaacenc bitrate=96000" if Gst.ElementFactory.find("voaacenc") else "avenc_aac bitrate=96000"


class Live:
    """State of the live stream, shared by every media made for /live."""

    def __init__(self, args):
        self.args = args
        self.pattern = Pattern(args.width, args.height)
        self.counter = 0  # unique within the run
        self.stalled = threading.Event()
        self.drop_percent = 0.0
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.log_lock = threading.Lock()

    def launch(self):
        a = self.args
        return ("( appsrc name=vsrc is-live=true format=time do-timestamp=true caps=%s "
                "! queue max-size-buffers=4 leaky=downstream ! %s "
                "! rtph264pay name=pay0 pt=96 config-interval=-1 "
                "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 samplesperbuffer=1024 "
                "! audio/x-raw,rate=48000,channels=2 "
                "! audioconvert ! %s ! rtpmp4gpay name=pay1 pt=97 )"
                % (video_caps(a), encoder(a), aac_encoder()))

    def configure(self, media):
        element = media.get_element()
        src = element.get_by_name("vsrc")
        # The tone source answers seeks, so the media counts as seekable and a
        # client's PLAY from "now" seeks it: the picture source accepts that
        # seek and goes on with the present.
        src.set_property("stream-type", 1)
        src.connect("seek-data", lambda appsrc, offset: True)
        # The picture's counter rides in the buffer offset as far as the
        # encoder, which puts out one buffer per picture in order (no
        # B-frames, no look-ahead); the payloader ends each picture's packets
        # with the marker bit, so the packet after a marker starts the next.
        encoded = collections.deque()
        sent = collections.deque()
        lock = threading.Lock()
        stop = threading.Event()
        frame_start = [True]

        def on_encoder_in(pad, info):
            with lock:
                if len(encoded) > 4 * self.args.fps:
                    encoded.clear()
                encoded.append(info.get_buffer().offset)
            return Gst.PadProbeReturn.OK

        def on_encoder_out(pad, info):
            with lock:
                if encoded:
                    sent.append(encoded.popleft())
                if len(sent) > 4 * self.args.fps:
                    sent.clear()
            return Gst.PadProbeReturn.OK

        def note_packet(buf, leaves):
            if frame_start[0]:
                with lock:
                    counter = sent.popleft() if sent else None
                if counter is not None and leaves and self.log is not None:
                    wall_us = time.clock_gettime_ns(time.CLOCK_REALTIME) // 1000
                    with self.log_lock:
                        self.log.write("%d %d\n" % (counter, wall_us))
            ok, rtp = GstRtp.RTPBuffer.map(buf, Gst.MapFlags.READ)
            if ok:
                frame_start[0] = rtp.get_marker()
                rtp.unmap()

        # A stall drops the packets behind the payloaders, but the first
        # packet (or list) of each stream after the start and after each
        # flush still goes: the media's sinks preroll on it. The server
        # answers DESCRIBE and PLAY only once the media prerolled, and waits
        # for that on its main loop, which answers nothing else meanwhile;
        # a media that could not preroll would hang the whole server.
        video_gate = [True]  # the next packet goes even while stalled
        audio_gate = [True]

        def passes(gate):
            if gate[0] or not self.stalled.is_set():
                gate[0] = False
                return True
            return False

        def reopen_gate(gate):
            def on_flush(pad, info):
                if info.get_event().type == Gst.EventType.FLUSH_STOP:
                    gate[0] = True
                return Gst.PadProbeReturn.OK
            return on_flush

        # The payloader hands on single packets and lists of them (the
        # fragments of one picture).
        def on_sent(pad, info):
            goes = passes(video_gate)
            if info.type & Gst.PadProbeType.BUFFER_LIST:
                packets = info.get_buffer_list()
                count = packets.length()
                for i in range(count):
                    note_packet(packets.get(i), goes)
            else:
                count = 1
                note_packet(info.get_buffer(), goes)
            return self.maybe_drop(count) if goes else Gst.PadProbeReturn.DROP

        def on_audio_sent(pad, info):
            if not passes(audio_gate):
                return Gst.PadProbeReturn.DROP
            return self.maybe_drop(info.get_buffer_list().length()
                                   if info.type & Gst.PadProbeType.BUFFER_LIST else 1)

        venc = element.get_by_name("venc")
        venc.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, on_encoder_in)
        venc.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_encoder_out)
        packets = Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST
        video_out = element.get_by_name("pay0").get_static_pad("src")
        audio_out = element.get_by_name("pay1").get_static_pad("src")
        video_out.add_probe(packets, on_sent)
        audio_out.add_probe(packets, on_audio_sent)
        video_out.add_probe(Gst.PadProbeType.EVENT_FLUSH, reopen_gate(video_gate))
        audio_out.add_probe(Gst.PadProbeType.EVENT_FLUSH, reopen_gate(audio_gate))

        def push():
            period = 1.0 / self.args.fps
            next_time = time.monotonic()
            while not stop.is_set():
                next_time += period
                delay = next_time - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                else:
                    next_time = time.monotonic()  # late: no catching up
                counter = self.counter
                self.counter += 1
                buf = Gst.Buffer.new_wrapped(self.pattern.frame(counter))
                buf.offset = counter
                buf.duration = Gst.SECOND // self.args.fps
                if src.emit("push-buffer", buf) != Gst.FlowReturn.OK:
                    if stop.is_set():
                        break

        thread = threading.Thread(target=push, daemon=True)
        media.connect("unprepared", lambda m: stop.set())
        thread.start()

    def maybe_drop(self, packets):
        """Drops each packet with the chance set; a list goes or stays whole."""
        keep = 1.0 - self.drop_percent / 100.0
        if self.drop_percent > 0 and random.random() >= keep ** packets:
            return Gst.PadProbeReturn.DROP
        return Gst.PadProbeReturn.OK


def record(args, path):
    """Writes args.recorded_seconds of the pattern (counter = frame index) and a tone to an MP4."""
    frames = int(round(args.recorded_seconds * args.fps))
    audio_buffers = int(args.recorded_seconds * 48000 / 1024) + 1
    pipeline = Gst.parse_launch(
        "appsrc name=vsrc format=time caps=%s ! %s ! h264parse ! queue ! mp4mux name=mux ! filesink location=%s "
        "audiotestsrc wave=sine freq=440 volume=0.3 samplesperbuffer=1024 num-buffers=%d "
        "! audio/x-raw,rate=48000,channels=2 ! audioconvert ! %s ! aacparse ! queue ! mux."
        % (video_caps(args), encoder(args).replace("tune=zerolatency ", ""), path, audio_buffers, aac_encoder()))
    src = pipeline.get_by_name("vsrc")
    pattern = Pattern(args.width, args.height)
    pipeline.set_state(Gst.State.PLAYING)
    for n in range(frames):
        buf = Gst.Buffer.new_wrapped(pattern.frame(n))
        buf.pts = n * Gst.SECOND // args.fps
        buf.duration = Gst.SECOND // args.fps
        src.emit("push-buffer", buf)
    src.emit("end-of-stream")
    msg = pipeline.get_bus().timed_pop_filtered(120 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    if msg is None or msg.type != Gst.MessageType.EOS:
        sys.exit("rtsp_server: recording failed: %s" % (msg.parse_error()[0].message if msg else "timeout"))


class Control:
    """Commands from standard input and signals, each on a thread of its own.

    Neither waits for the GLib main loop, so the server ends at once on
    "quit", at the end of its input and on SIGTERM, whatever the main loop or
    GStreamer is doing; nothing is torn down on the way out (the sockets go
    with the process).
    """

    SIGNALS = (signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2)

    def __init__(self, live):
        self.live = live
        self.out_lock = threading.Lock()
        self.freeze = None

    @classmethod
    def block_signals(cls):
        # Called before any thread exists: every later thread inherits the
        # mask, so these signals only ever reach the signal thread's sigwait.
        signal.pthread_sigmask(signal.SIG_BLOCK, cls.SIGNALS)

    def start(self, freeze):
        self.freeze = freeze
        threading.Thread(target=self.read_commands, daemon=True).start()
        threading.Thread(target=self.wait_signals, daemon=True).start()

    def reply(self, text):
        with self.out_lock:
            os.write(1, (text + "\n").encode())

    def leave(self, code):
        """Ends the process now, with the send-time log complete."""
        log = self.live.log
        if log is not None and self.live.log_lock.acquire(timeout=1.0):
            try:
                log.flush()
            except (OSError, ValueError):
                pass
        os._exit(code)

    def read_commands(self):
        pending = b""
        while True:
            try:
                data = os.read(0, 4096)
            except InterruptedError:
                continue
            except OSError:
                data = b""
            if not data:
                self.leave(0)
            pending += data
            while b"\n" in pending:
                line, _, pending = pending.partition(b"\n")
                self.command(line.decode("utf-8", "replace"))

    def command(self, line):
        words = line.split()
        if not words:
            return
        live = self.live
        if words[0] == "stall":
            live.stalled.set()
        elif words[0] == "resume":
            live.stalled.clear()
        elif words[0] == "drop" and len(words) == 2:
            try:
                live.drop_percent = max(0.0, min(100.0, float(words[1])))
            except ValueError:
                self.reply("ERROR bad percent")
                return
        elif words[0] == "quit":
            self.reply("OK quit")
            self.leave(0)
        elif words[0] == "freeze":
            # For tests of the launcher: the main loop blocks for good, as
            # if GStreamer hung in it; confirmed once it does.
            frozen = threading.Event()
            self.freeze(frozen)
            if not frozen.wait(10.0):
                self.reply("ERROR main loop busy")
                return
        else:
            self.reply("ERROR unknown command")
            return
        self.reply("OK " + line.strip())

    def wait_signals(self):
        while True:
            number = signal.sigwait(self.SIGNALS)
            if number == signal.SIGTERM:
                self.leave(0)
            elif number == signal.SIGUSR1:
                self.live.stalled.set()
            elif number == signal.SIGUSR2:
                self.live.stalled.clear()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--size", default="640x360")
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--protocols", default="udp,tcp")
    parser.add_argument("--log")
    parser.add_argument("--recorded-seconds", type=float, default=0.0)
    parser.add_argument("--recorded-file")
    args = parser.parse_args()
    args.width, args.height = (int(v) & ~1 for v in args.size.lower().split("x"))
    Control.block_signals()
    Gst.init(None)

    protocols = GstRtsp.RTSPLowerTrans(0)
    for name in args.protocols.split(","):
        protocols |= {"udp": GstRtsp.RTSPLowerTrans.UDP, "tcp": GstRtsp.RTSPLowerTrans.TCP}[name.strip()]

    live = Live(args)
    control = Control(live)
    control.start(lambda frozen: GLib.idle_add(freeze_main_loop, frozen, priority=GLib.PRIORITY_HIGH))

    recorded = args.recorded_file
    if args.recorded_seconds > 0:
        if recorded is None:
            folder = os.path.dirname(os.path.abspath(args.log)) if args.log else tempfile.mkdtemp()
            recorded = os.path.join(folder, "recorded.mp4")
        record(args, recorded)

    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))
    mounts = server.get_mount_points()

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(live.launch())
    factory.set_shared(True)
    factory.set_protocols(protocols)
    factory.connect("media-configure", lambda f, media: live.configure(media))
    mounts.add_factory("/live", factory)

    if recorded:
        rfactory = GstRtspServer.RTSPMediaFactory()
        rfactory.set_launch(
            "( filesrc location=%s ! qtdemux name=d d.video_0 ! queue ! h264parse "
            "! rtph264pay name=pay0 pt=96 config-interval=-1 d.audio_0 ! queue ! aacparse "
            "! rtpmp4gpay name=pay1 pt=97 )" % recorded)
        rfactory.set_protocols(protocols)
        mounts.add_factory("/recorded", rfactory)

    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        sys.exit("rtsp_server: cannot listen on %s:%d" % (args.address, args.port))

    # Sessions of clients that vanished are dropped after their time-out.
    def clean():
        server.get_session_pool().cleanup()
        return True

    GLib.timeout_add_seconds(2, clean)

    control.reply("READY port=%d" % server.get_bound_port())
    loop.run()
    control.leave(0)


def freeze_main_loop(frozen):
    """Blocks the main loop for good (the server then answers nothing)."""
    frozen.set()
    threading.Event().wait()
    return False


if __name__ == "__main__":
    main()
