"""Python host interface of the quorvel media player engine.

Pure Python over ctypes: it loads ``libquorvel.so.0`` (installed, or the file
the environment variable ``QUORVEL_LIBRARY`` names) and offers

- :class:`Player`: plays a local file or network stream into an X window,
  with callbacks for pictures, status, sound and spectrum;
- :class:`MediaSnapshot`: media properties and thumbnails without a player;
- :class:`QuorvelError`: raised by every failing call, with ``kind`` and
  ``line``, the two halves of the library's result code.
"""

from ._errors import Kind, QuorvelError
from .player import (SUBTITLE_ASS, SUBTITLE_SRT, SUBTITLE_SSA, AudioTrack, Chapter, FileInfo, Player, State, Status,
                     SubtitleStyle, SubtitleTrack, VideoTrack, file_info, set_trace_callback)
from .snapshot import AudioInfo, MediaInfo, MediaSnapshot, VideoInfo

__all__ = [
    "AudioInfo", "AudioTrack", "Chapter", "FileInfo", "Kind", "MediaInfo", "MediaSnapshot", "Player", "QuorvelError",
    "State", "Status", "SUBTITLE_ASS", "SUBTITLE_SRT", "SUBTITLE_SSA", "SubtitleStyle", "SubtitleTrack",
    "VideoInfo", "VideoTrack", "file_info", "set_trace_callback",
]
__version__ = "0.1.0"
