"""The player: plays one file or stream into an X window of the host."""

from __future__ import annotations

import atexit
import ctypes
import enum
import os
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from . import _native
from ._errors import Kind, QuorvelError, check

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

PictureCallback = Callable[[int, int, int, memoryview, float], Any]
StatusCallback = Callable[[int, int], Any]
AudioCallback = Callable[[memoryview, int], Any]
SpectrumCallback = Callable[[memoryview], Any]
DropCallback = Callable[[str, bool], Any]


class State(enum.IntEnum):
    """What ``Player.status`` reports."""

    IDLE = 0
    PLAYING = 1
    PAUSED = 2
    STOPPED = 3


class Status(enum.IntEnum):
    """The first argument of ``on_status``."""

    FIRST_PICTURE = 1
    FIRST_AUDIO = 2
    BUFFERING = 4
    BUFFERED = 5
    STOPPED = 6
    VIDEO_CONFIG = 7
    VIDEO_PACKET = 8


@dataclass(frozen=True)
class AudioTrack:
    """One audio stream of a source."""

    index: int
    codec: str
    channels: int
    sample_rate: int
    bit_rate: int
    language: str
    title: str


@dataclass(frozen=True)
class VideoTrack:
    """One video stream of a source."""

    index: int
    codec: str
    width: int
    height: int
    bit_rate: int
    frame_rate: float
    display_aspect: float
    language: str
    title: str


@dataclass(frozen=True)
class SubtitleTrack:
    """One subtitle stream of a source."""

    index: int
    codec: str
    language: str
    title: str


@dataclass(frozen=True)
class Chapter:
    """One chapter of a source: start and end in seconds on the host's time
    scale, and its title (empty when it has none)."""

    start: float
    end: float
    title: str


@dataclass
class SubtitleStyle:
    """Subtitle style. Colours are 0xAABBGGRR (red in the low byte, the high
    byte the transparency, 0 opaque); sizes are pixels of the picture as
    shown. ``None`` leaves a group as the subtitle has it."""

    font_family: Optional[str] = None
    font_size: Optional[int] = None
    font_color: Optional[int] = None
    outline: Optional[Tuple[int, int]] = None  # (width, colour)
    shadow: Optional[Tuple[int, int]] = None  # (depth, colour)
    margin_v: Optional[int] = None


SUBTITLE_SRT = 1
SUBTITLE_ASS = 2
SUBTITLE_SSA = 3


def _path_bytes(path: PathLike) -> bytes:
    value = os.fspath(path)
    return value if isinstance(value, bytes) else value.encode("utf-8")


def _audio_track(record: _native.AudioTrackInfo) -> AudioTrack:
    t = _native.text
    return AudioTrack(record.nStreamIndex, t(record.szCodecName), record.nChannels, record.nSampleRate,
                      record.nBitRate, t(record.szLanguage), t(record.szTitle))


def _video_track(record: _native.VideoTrackInfo) -> VideoTrack:
    t = _native.text
    return VideoTrack(record.nStreamIndex, t(record.szCodecName), record.nWidth, record.nHeight, record.nBitRate,
                      record.dFrameRate, record.dDisplayAspect, t(record.szLanguage), t(record.szTitle))


def _subtitle_track(record: _native.SubtitleTrackInfo) -> SubtitleTrack:
    t = _native.text
    return SubtitleTrack(record.nStreamIndex, t(record.szCodecName), t(record.szLanguage), t(record.szTitle))


@dataclass(frozen=True)
class FileInfo:
    """What :func:`file_info` reports; a missing stream is ``None``."""

    duration: float
    audio: Optional[AudioTrack]
    video: Optional[VideoTrack]


def file_info(path: PathLike) -> FileInfo:
    """Duration (seconds, 0.0 when unknown), first audio stream and, when
    stream 0 is video, that stream of a file, without a player. Any thread."""
    lib = _native.library()
    duration = ctypes.c_int64(0)
    audio = _native.AudioTrackInfo()
    video = _native.VideoTrackInfo()
    check("file_info", lib.Quorvel_GetFileInfo(_path_bytes(path), ctypes.byref(duration), ctypes.byref(audio),
                                               ctypes.byref(video)))
    return FileInfo(duration.value / 1e6,
                    _audio_track(audio) if audio.nChannels > 0 else None,
                    _video_track(video) if video.nWidth > 0 else None)


# The trace sink is process-wide: its ctypes object lives here.
_trace_sink: Optional[Any] = None


def set_trace_callback(callback: Optional[Callable[[str], Any]]) -> None:
    """Receives every trace text of the library (``None`` drops them). Runs
    on any thread, the library's own among them; return quickly."""
    global _trace_sink
    lib = _native.library()
    if callback is None:
        lib.Quorvel_SetTraceCallback(_native.TraceSink(), None)
        _trace_sink = None
        return

    def sink(text: Optional[bytes], user: Optional[int]) -> None:
        callback(text.decode("utf-8", errors="replace") if text else "")

    thunk = _native.TraceSink(sink)
    lib.Quorvel_SetTraceCallback(thunk, None)
    # The previous sink may still be running on another thread: keep it too.
    _retired_sinks.append(_trace_sink)
    _trace_sink = thunk


_retired_sinks: List[Any] = []

# Players still open at interpreter exit are closed before Python goes, so
# no engine thread calls into a finalising interpreter.
_live_players: "weakref.WeakSet[Player]" = weakref.WeakSet()


@atexit.register
def _close_live_players() -> None:
    for player in list(_live_players):
        try:
            player.close()
        except Exception:
            pass


def _view(address: Optional[int], size: int) -> memoryview:
    """A memoryview of bytes the library owns (empty for a null address)."""
    if not address or size <= 0:
        return memoryview(b"")
    return memoryview((ctypes.c_uint8 * size).from_address(address)).cast("B")


def _release(view: memoryview) -> None:
    try:
        view.release()
    except BufferError:
        pass  # the callback made an export of it that lives on: its business


class Player:
    """A player drawing into the X window ``window`` (an X11 Window id on the
    display named by ``DISPLAY``).

    Call one player from one thread at a time; different players may be used
    from different threads. Callbacks are attributes taking a callable, or
    ``None`` to unregister; the player keeps what it registered alive until
    it is closed. Callbacks run on the library's threads (each says which),
    with the GIL held for the call; return quickly, and copy what you keep
    of the data they receive, which is valid only during the call. An
    exception raised by a callback is reported through
    ``sys.unraisablehook`` and otherwise ignored.

    Errors raise :class:`QuorvelError`.
    """

    def __init__(self, window: int) -> None:
        self._lib = _native.library()
        self._handle: Optional[int] = None
        self._keep: Dict[str, Any] = {}
        self._retired: List[Any] = []
        self._picture: Optional[PictureCallback] = None
        self._status: Optional[StatusCallback] = None
        self._audio: Optional[AudioCallback] = None
        self._spectrum: Optional[SpectrumCallback] = None
        self._drop: Optional[DropCallback] = None
        self._speed = 1.0
        self._volume = 1.0
        self._angle = 0
        self._visual = 0
        self._hflip = False
        self._vflip = False
        self._aspect = 0.0
        self._subtitle_render = False
        self._array_types: Dict[int, Any] = {}
        handle = self._lib.Quorvel_Create(int(window))
        if not handle:
            raise QuorvelError("Player", int(Kind.INVALID),
                               "0x%x is not a window of the X display, or the engine could not start" % window)
        self._handle = handle
        _live_players.add(self)

    # -- life ---------------------------------------------------------------

    def __enter__(self) -> "Player":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Stops playback, ends every thread of the player and releases it.
        Status code 6 may arrive from inside this call. Closing twice is
        allowed."""
        handle = self._handle
        if handle is None:
            return
        self._handle = None
        _live_players.discard(self)
        self._lib.Quorvel_Close(handle)
        # Every thread that could call them has ended.
        self._keep.clear()
        self._retired.clear()

    def _h(self) -> int:
        if self._handle is None:
            raise QuorvelError("player", int(Kind.INVALID), "the player is closed")
        return self._handle

    # -- playback -----------------------------------------------------------

    def open(self, source: PathLike) -> None:
        """Opens a local file or a network source (http, rtmp, rtsp URL).
        Set ``on_picture`` before to receive BGRA pictures instead of
        drawing them."""
        check("open", self._lib.Quorvel_OpenFile(self._h(), _path_bytes(source)))

    def play(self) -> None:
        """Starts, resumes, or restarts a stopped player."""
        check("play", self._lib.Quorvel_Play(self._h()))

    def pause(self) -> None:
        """Pauses a playing player."""
        check("pause", self._lib.Quorvel_Pause(self._h()))

    def stop(self) -> None:
        """Stops playback; status code 6 arrives from inside this call."""
        check("stop", self._lib.Quorvel_Stop(self._h()))

    def seek(self, seconds: float) -> None:
        """Seeks to a position in seconds on the host's time scale (media
        time divided by the speed)."""
        check("seek", self._lib.Quorvel_Seek(self._h(), int(round(seconds * 1e6))))

    def step(self, frames: int = 1) -> None:
        """While paused, or stopped with a picture shown, shows the picture
        ``frames`` pictures after (positive) or before (negative) the one
        shown; at the first or last picture it stays there. Returns once the
        picture is shown; the next :meth:`play` goes on from it."""
        check("step", self._lib.Quorvel_StepFrame(self._h(), int(frames)))

    def refresh(self) -> None:
        """Delivers the paused picture again with the current settings."""
        check("refresh", self._lib.Quorvel_Refresh(self._h()))

    def resize(self) -> None:
        """Succeeds once the first picture was drawn (the player follows the
        window's size by itself)."""
        check("resize", self._lib.Quorvel_Resize(self._h()))

    def snapshot(self, path: PathLike) -> None:
        """Writes the latest drawn picture to an image file (".bmp", ".png",
        else JPEG); whether a file was written is seen on disk."""
        check("snapshot", self._lib.Quorvel_Snapshot(self._h(), _path_bytes(path)))

    @property
    def status(self) -> State:
        """The engine's state."""
        return State(self._lib.Quorvel_GetStatus(self._h()))

    @property
    def duration(self) -> float:
        """Duration in seconds divided by the speed; 0.0 when unknown."""
        return self._lib.Quorvel_GetDuration(self._h()) / 1e6

    @property
    def position(self) -> float:
        """Play position in seconds on the host's time scale."""
        return self._lib.Quorvel_GetPlayTime(self._h()) / 1e6

    # -- settings -----------------------------------------------------------

    @property
    def speed(self) -> float:
        """Playback speed factor (1.0 normal; the pitch moves with it)."""
        return self._speed

    @speed.setter
    def speed(self, value: float) -> None:
        check("speed", self._lib.Quorvel_SetSpeed(self._h(), float(value)))
        self._speed = float(value)

    @property
    def volume(self) -> float:
        """Volume factor (1.0 unchanged; samples saturate)."""
        return self._volume

    @volume.setter
    def volume(self, value: float) -> None:
        check("volume", self._lib.Quorvel_SetVolTimes(self._h(), float(value)))
        self._volume = float(value)

    @property
    def visual(self) -> int:
        """What the window shows for a source without video: 0 nothing, 1 its
        cover picture (else the spectrum bars), 2 the spectrum bars."""
        return self._visual

    @visual.setter
    def visual(self, value: int) -> None:
        check("visual", self._lib.Quorvel_SetAudioVisual(self._h(), int(value)))
        self._visual = int(value)

    @property
    def angle(self) -> int:
        """Rotation in degrees clockwise, added to the file's own."""
        return self._angle

    @angle.setter
    def angle(self, value: int) -> None:
        check("angle", self._lib.Quorvel_SetAngle(self._h(), int(value)))
        self._angle = int(value)

    @property
    def hflip(self) -> bool:
        """Horizontal mirror."""
        return self._hflip

    @hflip.setter
    def hflip(self, value: bool) -> None:
        check("hflip", self._lib.Quorvel_SetHFlip(self._h(), 1 if value else 0))
        self._hflip = bool(value)

    @property
    def vflip(self) -> bool:
        """Vertical mirror."""
        return self._vflip

    @vflip.setter
    def vflip(self, value: bool) -> None:
        check("vflip", self._lib.Quorvel_SetVFlip(self._h(), 1 if value else 0))
        self._vflip = bool(value)

    @property
    def aspect(self) -> float:
        """Display aspect set (width / height); 0.0 is the source's own."""
        return self._aspect

    @aspect.setter
    def aspect(self, value: float) -> None:
        check("aspect", self._lib.Quorvel_SetAspect(self._h(), float(value)))
        self._aspect = float(value)

    @property
    def display_aspect(self) -> float:
        """Display aspect of the open video."""
        value = ctypes.c_double(0.0)
        check("display_aspect", self._lib.Quorvel_GetDisplayApsect(self._h(), ctypes.byref(value)))
        return value.value

    def set_picture_adjustment(self, brightness: int = 0, contrast: int = 0, saturation: int = 0) -> None:
        """Brightness, contrast and saturation (0 neutral each)."""
        check("picture adjustment", self._lib.Quorvel_SetBCS(self._h(), brightness, contrast, saturation))

    def set_audio_channel(self, channel: int) -> None:
        """0 both channels, 1 the left on both outputs, 2 the right."""
        check("audio channel", self._lib.Quorvel_SetAudioChannel(self._h(), int(channel)))

    def set_audio_delay(self, seconds: float) -> None:
        """Audio delay against the picture, in seconds."""
        check("audio delay", self._lib.Quorvel_SetAudioDelayTime(self._h(), int(round(seconds * 1e6))))

    def set_audio_file(self, path: Optional[PathLike]) -> None:
        """Plays an audio file in place of the media's sound; ``None`` goes
        back to the media's own."""
        check("audio file", self._lib.Quorvel_SetAudioPath(self._h(), _path_bytes(path) if path else None))

    def select_audio_stream(self, index: int) -> None:
        """Chooses the audio stream by its index in the source."""
        check("audio stream", self._lib.Quorvel_SetAudioStreamIndex(self._h(), int(index)))

    def select_video_stream(self, index: int) -> None:
        """Chooses the video stream by its index in the source."""
        check("video stream", self._lib.Quorvel_SetVideoStreamIndex(self._h(), int(index)))

    def _tracks(self, call: str, function: Any, record: Any, convert: Callable[[Any], Any]) -> List[Any]:
        count = ctypes.c_int32(0)
        check(call, function(self._h(), None, ctypes.byref(count)))
        if count.value <= 0:
            return []
        records = (record * count.value)()
        check(call, function(self._h(), records, ctypes.byref(count)))
        return [convert(r) for r in records]

    @property
    def audio_tracks(self) -> List[AudioTrack]:
        """The audio streams of the open source."""
        return self._tracks("audio tracks", self._lib.Quorvel_GetAudioTrackInfo, _native.AudioTrackInfo,
                            _audio_track)

    @property
    def video_tracks(self) -> List[VideoTrack]:
        """The video streams of the open source."""
        return self._tracks("video tracks", self._lib.Quorvel_GetVideoTrackInfo, _native.VideoTrackInfo,
                            _video_track)

    @property
    def subtitle_tracks(self) -> List[SubtitleTrack]:
        """The subtitle streams of the open source."""
        return self._tracks("subtitle tracks", self._lib.Quorvel_GetSubtitleTrackInfo, _native.SubtitleTrackInfo,
                            _subtitle_track)

    @property
    def chapters(self) -> List[Chapter]:
        """The chapters of the open source; a seek to a chapter's start
        shows its first picture."""
        return self._tracks("chapters", self._lib.Quorvel_GetChapterInfo, _native.ChapterInfo,
                            lambda r: Chapter(r.start / 1e6, r.end / 1e6, _native.text(r.title)))

    # -- subtitles ----------------------------------------------------------

    def set_subtitle(self, path: PathLike) -> None:
        """Attaches a subtitle file (.srt, .ass, .ssa)."""
        check("subtitle", self._lib.Quorvel_SetSubtitle(self._h(), _path_bytes(path)))

    def set_subtitle_text(self, data: Union[bytes, str], kind: int = SUBTITLE_SRT) -> None:
        """Attaches subtitle text held in memory (SUBTITLE_SRT, _ASS, _SSA)."""
        raw = data.encode("utf-8") if isinstance(data, str) else bytes(data)
        check("subtitle text", self._lib.Quorvel_SetSubtitleMemory(self._h(), raw, len(raw), int(kind)))

    def select_subtitle_stream(self, index: int) -> None:
        """Chooses a subtitle stream of the source (negative: none)."""
        check("subtitle stream", self._lib.Quorvel_SetSubtitleStreamIndex(self._h(), int(index)))

    def set_subtitle_style(self, style: SubtitleStyle) -> None:
        """Overrides the subtitle's own style with the groups given."""
        record = _native.SubtitleStyleInfo()
        if style.font_family is not None:
            record.szFontFamily = style.font_family.encode("utf-8")[:255]
            record.bFontFamily = 1
        if style.font_size is not None:
            record.nFontSize, record.bFontSize = style.font_size, 1
        if style.font_color is not None:
            record.nFontColor, record.bFontColor = style.font_color & 0xFFFFFFFF, 1
        if style.outline is not None:
            record.nOutline, record.nOutlineColor, record.bOutline = style.outline[0], style.outline[1], 1
        if style.shadow is not None:
            record.nShadow, record.nShadowColor, record.bShadow = style.shadow[0], style.shadow[1], 1
        if style.margin_v is not None:
            record.nMarginV, record.bMarginV = style.margin_v, 1
        check("subtitle style", self._lib.Quorvel_SetSubtitleParam(self._h(), ctypes.byref(record)))

    @property
    def subtitles(self) -> bool:
        """Whether the active subtitle is drawn on the picture (off at first)."""
        return self._subtitle_render

    @subtitles.setter
    def subtitles(self, on: bool) -> None:
        check("subtitles", self._lib.Quorvel_SetSubtitleRender(self._h(), 1 if on else 0))
        self._subtitle_render = bool(on)

    # -- callbacks ----------------------------------------------------------

    def _register(self, name: str, thunk: Any) -> None:
        # A replaced callback may be running on an engine thread right now:
        # it stays alive until the player closes.
        old = self._keep.pop(name, None)
        if old is not None:
            self._retired.append(old)
        if thunk is not None:
            self._keep[name] = thunk

    @property
    def on_picture(self) -> Optional[PictureCallback]:
        """``on_picture(width, height, pitch, pixels, pts)``: every picture.

        Set before :meth:`open`, the player hands over BGRA pictures instead
        of drawing them (pitch = width * 4), ``pts`` their time in seconds;
        set later, pictures are packed 4:2:0 (Y, U, V planes) with pts 0.
        ``pixels`` is a memoryview of the bytes valid during the call only.
        Runs on the video decode thread (the demultiplexing thread for a seek
        preview, the calling thread for the picture of a seek while stopped).
        """
        return self._picture

    @on_picture.setter
    def on_picture(self, callback: Optional[PictureCallback]) -> None:
        handle = self._h()
        if callback is None:
            check("on_picture", self._lib.Quorvel_SetDataCallBack(handle, _native.DataCallback(), None))
            self._register("picture", None)
            self._picture = None
            return
        array_types = self._array_types

        def picture(width: int, height: int, pitch: int, pixels: Optional[int], pts: int,
                    user: Optional[int]) -> None:
            if pitch >= width * 4:
                size = pitch * height
            else:
                size = width * height + 2 * ((width + 1) // 2) * ((height + 1) // 2)
            if not pixels or size <= 0:
                view = memoryview(b"")
            else:
                array_type = array_types.get(size)
                if array_type is None:
                    array_type = array_types[size] = ctypes.c_uint8 * size
                view = memoryview(array_type.from_address(pixels)).cast("B")
            try:
                callback(width, height, pitch, view, pts / 1e6)
            finally:
                _release(view)

        thunk = _native.DataCallback(picture)
        check("on_picture", self._lib.Quorvel_SetDataCallBack(handle, thunk, None))
        self._register("picture", thunk)
        self._picture = callback

    @property
    def on_status(self) -> Optional[StatusCallback]:
        """``on_status(code, error)``: engine events (:class:`Status`);
        ``error`` is the ErrorCode that ended the run for code 6 (0 for a
        normal end) and 0 otherwise. Runs on an engine worker thread, or on
        the calling thread inside :meth:`open` (code 7), :meth:`stop` and
        :meth:`close` (code 6) and a seek while stopped."""
        return self._status

    @on_status.setter
    def on_status(self, callback: Optional[StatusCallback]) -> None:
        handle = self._h()
        if callback is None:
            check("on_status", self._lib.Quorvel_SetStatusCallback(handle, _native.StatusCallback(), None))
            self._register("status", None)
            self._status = None
            return

        def status(code: int, data: Optional[int], user: Optional[int]) -> None:
            error = 0
            if code == Status.STOPPED and data:
                error = ctypes.c_int32.from_address(data).value & 0xFFFFFFFF
            callback(code, error)

        thunk = _native.StatusCallback(status)
        check("on_status", self._lib.Quorvel_SetStatusCallback(handle, thunk, None))
        self._register("status", thunk)
        self._status = callback

    @property
    def on_audio(self) -> Optional[AudioCallback]:
        """``on_audio(samples, channels)``: the PCM just sent to the device,
        a memoryview of signed 16-bit samples (format "h", 44100 Hz, 2
        channels interleaved), valid during the call only. Runs on the SDL
        audio thread."""
        return self._audio

    @on_audio.setter
    def on_audio(self, callback: Optional[AudioCallback]) -> None:
        handle = self._h()
        if callback is None:
            check("on_audio", self._lib.Quorvel_SetAudioDispatchCallback(handle, _native.AudioCallback()))
            self._register("audio", None)
            self._audio = None
            return

        def audio(pcm: Optional[int], length: int, channels: int) -> None:
            view = _view(pcm, length - length % 2)
            samples = view.cast("h") if len(view) else view
            try:
                callback(samples, channels)
            finally:
                _release(samples)
                _release(view)

        thunk = _native.AudioCallback(audio)
        check("on_audio", self._lib.Quorvel_SetAudioDispatchCallback(handle, thunk))
        self._register("audio", thunk)
        self._audio = callback

    @property
    def on_spectrum(self) -> Optional[SpectrumCallback]:
        """``on_spectrum(values)``: the left channel's spectrum of the chunk
        just played, a memoryview of 512 floats (format "f") valid during
        the call only. Runs on the SDL audio thread."""
        return self._spectrum

    @on_spectrum.setter
    def on_spectrum(self, callback: Optional[SpectrumCallback]) -> None:
        handle = self._h()
        if callback is None:
            check("on_spectrum", self._lib.Quorvel_SetAudioDispatchFFTCallback(handle, _native.SpectrumCallback()))
            self._register("spectrum", None)
            self._spectrum = None
            return

        def spectrum(values: Optional[int], count: int) -> None:
            view = _view(values, count * 4)
            floats = view.cast("f") if len(view) else view
            try:
                callback(floats)
            finally:
                _release(floats)
                _release(view)

        thunk = _native.SpectrumCallback(spectrum)
        check("on_spectrum", self._lib.Quorvel_SetAudioDispatchFFTCallback(handle, thunk))
        self._register("spectrum", thunk)
        self._spectrum = callback

    @property
    def on_drop(self) -> Optional[DropCallback]:
        """``on_drop(path, last)``: a file dropped onto the player's window;
        ``last`` is true for the last name of one drop. Runs on the player's
        event-loop thread."""
        return self._drop

    @on_drop.setter
    def on_drop(self, callback: Optional[DropCallback]) -> None:
        handle = self._h()
        if callback is None:
            check("on_drop", self._lib.Quorvel_SetDropFileCallback(handle, _native.DropFileCallback(), None))
            self._register("drop", None)
            self._drop = None
            return

        def drop(path: Optional[bytes], user: Optional[int], last: int) -> None:
            callback(os.fsdecode(path or b""), bool(last))

        thunk = _native.DropFileCallback(drop)
        check("on_drop", self._lib.Quorvel_SetDropFileCallback(handle, thunk, None))
        self._register("drop", thunk)
        self._drop = callback
