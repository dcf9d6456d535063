"""Loading of libquorvel and the C prototypes of its calls.

The library is looked up in this order: the path in the environment variable
``QUORVEL_LIBRARY``; ``libquorvel.so.0`` through the dynamic linker's search
path (an installed package, or ``LD_LIBRARY_PATH``); the name the C
toolchain's ``find_library`` gives for ``quorvel``.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Optional

c_int32 = ctypes.c_int32
c_uint32 = ctypes.c_uint32
c_int64 = ctypes.c_int64
c_uint64 = ctypes.c_uint64
c_double = ctypes.c_double
c_void_p = ctypes.c_void_p
c_char_p = ctypes.c_char_p
c_uint8_p = ctypes.POINTER(ctypes.c_uint8)
c_float_p = ctypes.POINTER(ctypes.c_float)


class AudioTrackInfo(ctypes.Structure):
    _fields_ = [
        ("nStreamIndex", c_int32),
        ("szCodecName", ctypes.c_char * 128),
        ("nChannels", c_int32),
        ("nSampleRate", c_int32),
        ("nBitRate", c_int32),
        ("szLanguage", ctypes.c_char * 128),
        ("szTitle", ctypes.c_char * 256),
    ]


class VideoTrackInfo(ctypes.Structure):
    _fields_ = [
        ("nStreamIndex", c_int32),
        ("szCodecName", ctypes.c_char * 128),
        ("nWidth", c_int32),
        ("nHeight", c_int32),
        ("nBitRate", c_int32),
        ("dFrameRate", c_double),
        ("dDisplayAspect", c_double),
        ("nReserved", c_int32),
        ("szLanguage", ctypes.c_char * 128),
        ("szTitle", ctypes.c_char * 260),
    ]


class SubtitleTrackInfo(ctypes.Structure):
    _fields_ = [
        ("nStreamIndex", c_int32),
        ("szCodecName", ctypes.c_char * 64),
        ("szLanguage", ctypes.c_char * 128),
        ("szTitle", ctypes.c_char * 256),
    ]


class ChapterInfo(ctypes.Structure):
    _fields_ = [
        ("start", c_int64),
        ("end", c_int64),
        ("title", ctypes.c_char * 256),
    ]


class SubtitleStyleInfo(ctypes.Structure):
    _fields_ = [
        ("szFontFamily", ctypes.c_char * 256),
        ("bFontFamily", c_int32),
        ("nFontSize", c_int32),
        ("bFontSize", c_int32),
        ("nFontColor", c_uint32),
        ("bFontColor", c_int32),
        ("nOutline", c_int32),
        ("bOutline", c_int32),
        ("nOutlineColor", c_uint32),
        ("nShadow", c_int32),
        ("bShadow", c_int32),
        ("nShadowColor", c_uint32),
        ("bMarginV", c_int32),
        ("nMarginV", c_int32),
    ]


class MediaAudioInfo(ctypes.Structure):
    _fields_ = [
        ("nReserved", c_int32),
        ("szCodecName", ctypes.c_char * 128),
        ("nChannels", c_int32),
        ("nSampleRate", c_int32),
        ("nBitRate", c_int32),
    ]


class MediaVideoInfo(ctypes.Structure):
    _fields_ = [
        ("nReserved", c_int32),
        ("szCodecName", ctypes.c_char * 128),
        ("nWidth", c_int32),
        ("nHeight", c_int32),
        ("nBitRate", c_int32),
        ("dFrameRate", c_double),
        ("dDisplayAspect", c_double),
        ("nRotation", c_int32),
    ]


# The records cross the interface byte for byte.
assert ctypes.sizeof(AudioTrackInfo) == 528
assert ctypes.sizeof(VideoTrackInfo) == 552
assert ctypes.sizeof(SubtitleTrackInfo) == 452
assert ctypes.sizeof(SubtitleStyleInfo) == 308
assert ctypes.sizeof(MediaAudioInfo) == 144
assert ctypes.sizeof(MediaVideoInfo) == 168

# Callback types (CFUNCTYPE: ctypes takes the GIL when the library calls them).
StatusCallback = ctypes.CFUNCTYPE(None, c_int32, c_void_p, c_void_p)
DataCallback = ctypes.CFUNCTYPE(None, c_int32, c_int32, c_int32, c_void_p, c_int64, c_void_p)
AudioCallback = ctypes.CFUNCTYPE(None, c_void_p, c_int32, c_int32)
SpectrumCallback = ctypes.CFUNCTYPE(None, c_void_p, c_int32)
DropFileCallback = ctypes.CFUNCTYPE(None, c_char_p, c_void_p, c_int32)
TraceSink = ctypes.CFUNCTYPE(None, c_char_p, c_void_p)

_P = c_void_p  # PlayerCtx * / SnapshotCtx *

_PROTOTYPES = {
    "Quorvel_SetTraceCallback": (None, [TraceSink, c_void_p]),
    "Quorvel_Create": (_P, [ctypes.c_size_t]),
    "Quorvel_Close": (c_uint32, [_P]),
    "Quorvel_OpenFile": (c_uint32, [_P, c_char_p]),
    "Quorvel_Play": (c_uint32, [_P]),
    "Quorvel_Pause": (c_uint32, [_P]),
    "Quorvel_Stop": (c_uint32, [_P]),
    "Quorvel_Seek": (c_uint32, [_P, c_int64]),
    "Quorvel_StepFrame": (c_uint32, [_P, c_int32]),
    "Quorvel_Refresh": (c_uint32, [_P]),
    "Quorvel_Resize": (c_uint32, [_P]),
    "Quorvel_SetDataCallBack": (c_uint32, [_P, DataCallback, c_void_p]),
    "Quorvel_SetStatusCallback": (c_uint32, [_P, StatusCallback, c_void_p]),
    "Quorvel_SetAudioDispatchCallback": (c_uint32, [_P, AudioCallback]),
    "Quorvel_SetAudioDispatchFFTCallback": (c_uint32, [_P, SpectrumCallback]),
    "Quorvel_SetDropFileCallback": (c_uint32, [_P, DropFileCallback, c_void_p]),
    "Quorvel_SetAudioStreamIndex": (c_uint32, [_P, c_int32]),
    "Quorvel_SetVideoStreamIndex": (c_uint32, [_P, c_int32]),
    "Quorvel_SetSubtitleStreamIndex": (c_uint32, [_P, c_int32]),
    "Quorvel_SetSpeed": (c_uint32, [_P, c_double]),
    "Quorvel_SetVolTimes": (c_uint32, [_P, c_double]),
    "Quorvel_SetAudioChannel": (c_uint32, [_P, c_int32]),
    "Quorvel_SetAudioDelayTime": (c_uint32, [_P, c_int64]),
    "Quorvel_SetAudioVisual": (c_uint32, [_P, c_int32]),
    "Quorvel_SetAudioPath": (c_uint32, [_P, c_char_p]),
    "Quorvel_SetAngle": (c_uint32, [_P, c_int32]),
    "Quorvel_SetHFlip": (c_uint32, [_P, c_int32]),
    "Quorvel_SetVFlip": (c_uint32, [_P, c_int32]),
    "Quorvel_SetBCS": (c_uint32, [_P, c_int32, c_int32, c_int32]),
    "Quorvel_SetAspect": (c_uint32, [_P, c_double]),
    "Quorvel_GetStatus": (c_uint32, [_P]),
    "Quorvel_GetDuration": (c_int64, [_P]),
    "Quorvel_GetPlayTime": (c_int64, [_P]),
    "Quorvel_GetFileInfo": (c_uint32, [c_char_p, ctypes.POINTER(c_int64), ctypes.POINTER(AudioTrackInfo),
                                       ctypes.POINTER(VideoTrackInfo)]),
    "Quorvel_GetAudioTrackInfo": (c_uint32, [_P, ctypes.POINTER(AudioTrackInfo), ctypes.POINTER(c_int32)]),
    "Quorvel_GetVideoTrackInfo": (c_uint32, [_P, ctypes.POINTER(VideoTrackInfo), ctypes.POINTER(c_int32)]),
    "Quorvel_GetSubtitleTrackInfo": (c_uint32, [_P, ctypes.POINTER(SubtitleTrackInfo), ctypes.POINTER(c_int32)]),
    "Quorvel_GetChapterInfo": (c_uint32, [_P, ctypes.POINTER(ChapterInfo), ctypes.POINTER(c_int32)]),
    "Quorvel_GetDisplayApsect": (c_uint32, [_P, ctypes.POINTER(c_double)]),
    "Quorvel_SetSubtitle": (c_uint32, [_P, c_char_p]),
    "Quorvel_SetSubtitleMemory": (c_uint32, [_P, c_void_p, c_int32, c_int32]),
    "Quorvel_SetSubtitleParam": (c_uint32, [_P, ctypes.POINTER(SubtitleStyleInfo)]),
    "Quorvel_SetSubtitleRender": (c_uint32, [_P, c_int32]),
    "Quorvel_Snapshot": (c_uint32, [_P, c_char_p]),
    "kaToMediaSnapshotOpen": (_P, [c_char_p]),
    "kaToMediaSnapshotGetInfo": (c_int32, [_P, ctypes.POINTER(MediaAudioInfo), ctypes.POINTER(MediaVideoInfo)]),
    "kaToMediaSnapshotGetDuration": (c_int64, [_P]),
    "kaToMediaSnapshotClose": (c_int32, [_P]),
    "kaToMediaSnapshotBGRA": (c_int32, [_P, c_int32, c_uint64, c_int32, c_int32, c_void_p]),
    "kaToMediaSnapshot": (c_int32, [_P, c_int32, c_uint64, c_int32, c_int32, c_char_p]),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def _candidates() -> list:
    named = os.environ.get("QUORVEL_LIBRARY")
    if named:
        return [named]
    found = ctypes.util.find_library("quorvel")
    return ["libquorvel.so.0"] + ([found] if found else [])


def library() -> ctypes.CDLL:
    """The loaded library with its prototypes set (loaded on first use)."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        errors = []
        for name in _candidates():
            try:
                # CDLL (not PyDLL): every call releases the GIL, so engine
                # threads can run Python callbacks while a call waits for them.
                lib = ctypes.CDLL(name)
            except OSError as error:
                errors.append(str(error))
                continue
            for function, (restype, argtypes) in _PROTOTYPES.items():
                f = getattr(lib, function)
                f.restype = restype
                f.argtypes = argtypes
            _library = lib
            return lib
        raise OSError("libquorvel could not be loaded (set QUORVEL_LIBRARY to its path): " + "; ".join(errors))


def text(field: bytes) -> str:
    """A fixed-size C text field as str."""
    return field.decode("utf-8", errors="replace")
