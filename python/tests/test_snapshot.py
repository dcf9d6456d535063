"""Thumbnails without a player, compared with the ffmpeg CLI's picture."""

from __future__ import annotations

import os

import pytest

import quorvel
from conftest import ffmpeg


def mean_absolute_difference(a: bytes, b: bytes) -> float:
    """Mean absolute difference of the colour channels of two BGRA pictures."""
    assert len(a) == len(b)
    total = 0
    count = 0
    for i in range(0, len(a), 4):
        total += abs(a[i] - b[i]) + abs(a[i + 1] - b[i + 1]) + abs(a[i + 2] - b[i + 2])
        count += 3
    return total / count


def test_thumbnail_matches_the_cli_picture(media, tmp_path) -> None:
    with quorvel.MediaSnapshot(media["bars"]) as snap:
        assert snap.duration == pytest.approx(3.0, abs=0.1)
        info = snap.info
        assert (info.video.width, info.video.height, info.video.codec) == (320, 240, "h264")
        assert info.audio.channels == 1 and info.audio.sample_rate == 44100
        ours = snap.picture(1.0, 160, 120, exact=True)
        assert len(ours) == 160 * 120 * 4
        out = str(tmp_path / "cli.bgra")
        ffmpeg("-ss", "1.0", "-i", media["bars"], "-frames:v", "1", "-sws_flags", "bicubic", "-s", "160x120",
               "-pix_fmt", "bgra", "-f", "rawvideo", out)
        with open(out, "rb") as f:
            theirs = f.read()
        assert mean_absolute_difference(ours, theirs) < 4.0
        # The test pattern moves: a picture a second later is another one.
        assert mean_absolute_difference(snap.picture(2.0, 160, 120), theirs) > 8.0
        png = str(tmp_path / "thumb.png")
        snap.save(1.0, png, 160, 120)
        with open(png, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_snapshot_errors(media, tmp_path) -> None:
    with pytest.raises(quorvel.QuorvelError) as raised:
        quorvel.MediaSnapshot(str(tmp_path / "missing.mp4"))
    assert raised.value.kind == quorvel.Kind.BAD_SOURCE
    with pytest.raises(quorvel.QuorvelError) as raised:
        quorvel.MediaSnapshot(str(tmp_path))
    assert raised.value.kind == quorvel.Kind.NOT_A_FILE
    with quorvel.MediaSnapshot(media["bars"]) as snap:
        with pytest.raises(quorvel.QuorvelError) as raised:
            snap.save(1.0, str(tmp_path / "thumb.gif"), 160, 120)
        assert raised.value.kind == quorvel.Kind.INVALID
        assert not os.path.exists(tmp_path / "thumb.gif")
        with pytest.raises(quorvel.QuorvelError):
            snap.picture(1.0, 0, 120)
