"""The player driven from Python: pictures into a real X window and through
the picture callback, seeks, errors, sound callbacks, and callbacks that
raise."""

from __future__ import annotations

import gc
import sys
import threading

import pytest

import quorvel
from conftest import wait_for


def colour(rgb: tuple) -> str:
    r, g, b = rgb
    if r > 200 and g < 60 and b < 60:
        return "R"
    if b > 200 and r < 60 and g < 60:
        return "B"
    return "?"


class Events:
    """Status codes as they arrive on the engine's threads."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.codes: list = []

    def __call__(self, code: int, error: int) -> None:
        with self.lock:
            self.codes.append((code, error))

    def stopped(self) -> list:
        with self.lock:
            return [error for code, error in self.codes if code == quorvel.Status.STOPPED]


def test_draws_into_the_window_and_seeks(window, media) -> None:
    with quorvel.Player(window.id) as player:
        # Registered and taken back before the open: the player draws.
        player.on_picture = lambda *args: None
        player.on_picture = None
        assert player.on_picture is None
        player.open(media["red_blue"])
        assert player.duration == pytest.approx(10.0, abs=0.1)
        player.play()
        centre = (window.width // 2, window.height // 2)
        assert wait_for(lambda: colour(window.pixel(*centre)) == "R", 20), window.pixel(*centre)
        assert player.status == quorvel.State.PLAYING
        player.seek(3.0)
        assert wait_for(lambda: colour(window.pixel(*centre)) == "B", 20), window.pixel(*centre)
        assert wait_for(lambda: player.position >= 2.9, 20), player.position
        player.pause()
        assert player.status == quorvel.State.PAUSED
        player.stop()
        assert player.status == quorvel.State.STOPPED
    assert player.closed


def test_picture_callback_gets_every_bgra_picture_in_order(window, media) -> None:
    pictures = []
    events = Events()
    player = quorvel.Player(window.id)
    try:
        def on_picture(width, height, pitch, pixels, pts):
            # The centre pixel of the test pattern's picture, and its size.
            middle = (height // 2) * pitch + (width // 2) * 4
            pictures.append((width, height, pitch, len(pixels), bytes(pixels[middle:middle + 4]), pts,
                             threading.get_ident()))

        player.on_picture = on_picture
        player.on_status = events
        player.open(media["bars"])
        player.play()
        assert wait_for(lambda: events.stopped(), 60), events.codes
        assert events.stopped() == [0]
        codes = [code for code, _ in events.codes]
        assert quorvel.Status.FIRST_PICTURE in codes
    finally:
        player.close()
    # 3 s at 25 pictures a second: the callback receives them in order.
    assert len(pictures) >= 25, len(pictures)
    assert all(p[:4] == (320, 240, 1280, 320 * 240 * 4) for p in pictures)
    times = [p[5] for p in pictures]
    assert times == sorted(times) and times[0] < 0.5 and times[-1] > 2.5, times
    assert all(p[4][3] == 255 for p in pictures)  # opaque BGRA
    assert threading.get_ident() not in {p[6] for p in pictures}  # an engine thread


def test_sound_and_spectrum_callbacks(window, media) -> None:
    chunks = []
    spectra = []
    with quorvel.Player(window.id) as player:
        player.on_audio = lambda samples, channels: chunks.append((channels, samples.format, max(samples) if
                                                                  len(samples) else 0))
        player.on_spectrum = lambda values: spectra.append((len(values), values.format))
        # The player alone keeps the callables it was given alive.
        gc.collect()
        player.open(media["bars"])
        player.play()
        assert wait_for(lambda: len(chunks) >= 5 and len(spectra) >= 5, 30), (len(chunks), len(spectra))
        # None unregisters: no more calls after a stop.
        player.on_audio = None
        player.on_spectrum = None
        player.stop()
        count = len(chunks)
        player.play()
        assert wait_for(lambda: player.position > 0.5, 30)
        # At most a call already under way when it was taken back.
        assert len(chunks) <= count + 1, (count, len(chunks))
    assert {c[0] for c in chunks} == {2} and {c[1] for c in chunks} == {"h"}
    assert max(c[2] for c in chunks) > 1000  # the tone, not silence
    assert set(spectra) == {(512, "f")}


@pytest.mark.parametrize("case, kind", [
    ("missing file", quorvel.Kind.BAD_SOURCE),
    ("directory", quorvel.Kind.NOT_A_FILE),
    ("pause while idle", quorvel.Kind.INVALID),
    ("speed 0", quorvel.Kind.INVALID),
    ("seek outside", quorvel.Kind.INVALID),
    ("visual 3", quorvel.Kind.INVALID),
])
def test_errors_raise_with_their_kind(window, media, tmp_path, case, kind) -> None:
    (tmp_path / "a.dir").mkdir()
    with quorvel.Player(window.id) as player:
        actions = {
            "missing file": lambda: player.open(str(tmp_path / "missing.mp4")),
            "directory": lambda: player.open(str(tmp_path / "a.dir")),
            "pause while idle": player.pause,
            "speed 0": lambda: setattr(player, "speed", 0.0),
            "seek outside": lambda: (player.open(media["red_blue"]), player.seek(60.0)),
            "visual 3": lambda: setattr(player, "visual", 3),
        }
        with pytest.raises(quorvel.QuorvelError) as raised:
            actions[case]()
        assert raised.value.kind == kind
        assert raised.value.code == (raised.value.line << 16) | kind
        assert player.speed == 1.0
        assert player.visual == 0


def test_not_a_window_raises() -> None:
    with pytest.raises(quorvel.QuorvelError) as raised:
        quorvel.Player(0)
    assert raised.value.kind == quorvel.Kind.INVALID


def test_a_raising_callback_is_reported_and_ignored(window, media, monkeypatch) -> None:
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda args: reported.append(args.exc_type))
    pictures = []
    events = Events()

    def on_picture(width, height, pitch, pixels, pts):
        pictures.append(pts)
        raise RuntimeError("a host bug")

    def on_status(code, error):
        events(code, error)
        raise ValueError("another host bug")

    with quorvel.Player(window.id) as player:
        player.on_picture = on_picture
        player.on_status = on_status
        player.on_audio = lambda samples, channels: 1 / 0
        player.open(media["bars"])
        player.play()
        # The run goes on to its normal end despite every callback raising.
        assert wait_for(lambda: events.stopped(), 60), events.codes
        assert events.stopped() == [0]
        assert player.status == quorvel.State.STOPPED
        # And the player plays again.
        count = len(pictures)
        player.play()
        assert wait_for(lambda: len(pictures) > count + 5, 30)
    assert len(pictures) >= 25
    assert {RuntimeError, ValueError, ZeroDivisionError} <= set(reported), set(reported)


def test_file_info_and_tracks(window, media) -> None:
    info = quorvel.file_info(media["bars"])
    assert info.duration == pytest.approx(3.0, abs=0.1)
    assert info.video is not None and (info.video.width, info.video.height) == (320, 240)
    assert info.audio is not None and info.audio.channels == 1
    with quorvel.Player(window.id) as player:
        player.open(media["bars"])
        assert [t.width for t in player.video_tracks] == [320]
        assert [t.sample_rate for t in player.audio_tracks] == [44100]
        assert player.subtitle_tracks == []
        assert player.display_aspect == pytest.approx(320 / 240, abs=0.01)


def test_steps_between_pictures_while_paused(window, media) -> None:
    shown = []

    def on_picture(width, height, pitch, pixels, pts):
        middle = (height // 2) * pitch + (width // 2) * 4
        b, g, r = pixels[middle], pixels[middle + 1], pixels[middle + 2]
        shown.append((colour((r, g, b)), round(pts * 25)))

    with quorvel.Player(window.id) as player:
        player.on_picture = on_picture
        player.open(media["red_blue"])
        assert player.chapters == []
        player.play()
        assert wait_for(lambda: len(shown) > 0, 20)
        player.pause()
        player.seek(2.0)  # the first blue picture, 50
        assert wait_for(lambda: shown[-1] == ("B", 50), 20), shown[-3:]
        player.step(-1)
        assert shown[-1] == ("R", 49)
        player.step(2)
        assert shown[-1] == ("B", 51)
        assert player.position == pytest.approx(51 / 25, abs=0.002)
        with pytest.raises(quorvel.QuorvelError) as raised:
            player.step(0)
        assert raised.value.kind == 2
