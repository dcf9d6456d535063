"""Media properties and thumbnails without a player."""

from __future__ import annotations

import ctypes
import os
import stat
from dataclasses import dataclass
from typing import Any, Optional

from . import _native
from ._errors import Kind, QuorvelError, check_snapshot
from .player import PathLike, _path_bytes


@dataclass(frozen=True)
class AudioInfo:
    """The first audio stream of a file (zero fields when there is none)."""

    codec: str
    channels: int
    sample_rate: int
    bit_rate: int


@dataclass(frozen=True)
class VideoInfo:
    """The first video stream of a file, as displayed (width and height
    swapped for a rotation of 90 or 270 degrees)."""

    codec: str
    width: int
    height: int
    bit_rate: int
    frame_rate: float
    display_aspect: float
    rotation: int


@dataclass(frozen=True)
class MediaInfo:
    audio: AudioInfo
    video: VideoInfo


def _micros(seconds: float) -> int:
    if seconds < 0:
        raise QuorvelError("snapshot", int(Kind.INVALID), "a time before the start of the media")
    return int(round(seconds * 1e6))


class MediaSnapshot:
    """Properties of a media file and pictures at given times, without a
    player. One handle is used by one thread at a time; different handles
    may be used from different threads at once. Errors raise
    :class:`QuorvelError`."""

    def __init__(self, path: PathLike) -> None:
        self._lib = _native.library()
        self._handle: Optional[int] = None
        raw = _path_bytes(path)
        handle = self._lib.kaToMediaSnapshotOpen(raw)
        if not handle:
            kind = Kind.BAD_SOURCE
            try:
                if not stat.S_ISREG(os.stat(raw).st_mode):
                    kind = Kind.NOT_A_FILE
            except OSError:
                pass
            raise QuorvelError("MediaSnapshot", int(kind), "%s could not be opened" % os.fsdecode(raw))
        self._handle = handle

    def __enter__(self) -> "MediaSnapshot":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def close(self) -> None:
        """Releases the handle and its reader thread; closing twice is allowed."""
        handle, self._handle = self._handle, None
        if handle is not None:
            self._lib.kaToMediaSnapshotClose(handle)

    def _h(self) -> int:
        if self._handle is None:
            raise QuorvelError("MediaSnapshot", int(Kind.INVALID), "the handle is closed")
        return self._handle

    @property
    def info(self) -> MediaInfo:
        """The first audio and the first video stream."""
        audio = _native.MediaAudioInfo()
        video = _native.MediaVideoInfo()
        self._lib.kaToMediaSnapshotGetInfo(self._h(), ctypes.byref(audio), ctypes.byref(video))
        t = _native.text
        return MediaInfo(
            AudioInfo(t(audio.szCodecName), audio.nChannels, audio.nSampleRate, audio.nBitRate),
            VideoInfo(t(video.szCodecName), video.nWidth, video.nHeight, video.nBitRate, video.dFrameRate,
                      video.dDisplayAspect, video.nRotation))

    @property
    def duration(self) -> Optional[float]:
        """Duration in seconds; ``None`` when it could not be learned."""
        value = self._lib.kaToMediaSnapshotGetDuration(self._h())
        return None if value == -(1 << 63) else value / 1e6

    def picture(self, seconds: float, width: int, height: int, exact: bool = True) -> bytes:
        """The picture at a time scaled to exactly width x height: BGRA rows
        top to bottom, ``width * height * 4`` bytes. ``exact`` takes the
        first picture at or after the time, else the one after a seek to the
        nearest key frame (faster)."""
        if width <= 0 or height <= 0:
            raise QuorvelError("picture", int(Kind.INVALID), "width and height must be positive")
        buffer = ctypes.create_string_buffer(width * height * 4)
        check_snapshot("picture", self._lib.kaToMediaSnapshotBGRA(self._h(), 1 if exact else 0, _micros(seconds),
                                                                  width, height, buffer))
        return buffer.raw

    def save(self, seconds: float, path: PathLike, width: int, height: int, exact: bool = True) -> None:
        """Writes the picture at a time to an image file: JPEG for ".jpg" or
        ".jpeg", PNG for ".png", BMP for ".bmp"."""
        check_snapshot("save", self._lib.kaToMediaSnapshot(self._h(), 1 if exact else 0, _micros(seconds), width,
                                                           height, _path_bytes(path)))
