"""videoplayer.frame_at: the picture showing at a time, as the player shows
it, for every kind of source; scaled; and a clear error for what has none."""
from __future__ import annotations

import io
import zipfile
from collections.abc import Callable

import pytest

import ovra2
import vell
import videoplayer
from videoplayer import Player, State, frame_at

from videoplayer_support import WAIT_TICKS, data, players_leave_nothing, tick_until  # noqa: F401

FRAME_NS = 16666667
# 25 pictures a second from 3 ms, a key frame every second; the left half's
# luma 16 + 4 x (picture number mod 50), the right half's 16 + 10 x whole seconds.
FILE = "controls.webm"
FPS = 25


def ffmpeg_pictures() -> list[tuple[int, int, bool]]:
    """ffprobe's list of the file's pictures: (number, time in ms, key)."""
    with open(data("controls.frames")) as f:
        return [(int(n), int(ms), key == "1") for n, ms, key in (line.split() for line in f if line[0] != "#")]


def showing_at(seconds: float) -> int:
    """The number of the picture showing at `seconds` by ffmpeg's list: the
    last at or before it, the first before the first."""
    shown = [n for n, ms, _ in ffmpeg_pictures() if ms <= seconds * 1000 + 1e-6]
    return shown[-1] if shown else 0


# The clock moves only when a test moves it; the mixer plays into the null device.
pytestmark = pytest.mark.usefixtures("mixer_on_manual_clock")


def picture_number(pixels: bytes) -> int:
    """The picture a 64x48 BGRA picture of FILE is, from two of its pixels."""
    def luma(x: int) -> float:
        return pixels[(24 * 64 + x) * 4] * 219 / 255 + 16  # a grey pixel's blue is its value
    left, right = round((luma(8) - 16) / 4), round((luma(56) - 16) / 10)
    return right * FPS + (left - right * FPS) % 50


@pytest.mark.parametrize("seconds", [0.0, 0.003, 0.02, 0.5, 1.002, 1.003, 1.042, 1.043, 2.5, 3.96, 5.963, 5.99,
                                     60.0])
def test_frame_at_is_the_picture_showing_then(seconds: float) -> None:
    width, height, pixels = frame_at(data(FILE), seconds)
    assert (width, height, len(pixels)) == (64, 48, 64 * 48 * 4)
    assert picture_number(pixels) == showing_at(seconds)


def test_frame_at_equals_the_players_picture() -> None:
    compared = 0
    with Player(data(FILE), sound=False) as p:
        assert tick_until(lambda: p.state == State.PLAYING and p.texture is not None, WAIT_TICKS, 0,
                          tick=videoplayer.tick)
        while not p.done and compared < 12:
            vell.advance_clock(23 * FRAME_NS)  # 0.383 s: a different picture each time
            # The workers run on the real clock: the picture due comes up once
            # they have decoded it (late ones are dropped on the way).
            assert tick_until(lambda: p.done or (p.frame_time is not None and p.time - p.frame_time < 1 / FPS),
                              WAIT_TICKS, 0, tick=videoplayer.tick)
            if p.done:
                break
            assert frame_at(data(FILE), p.time)[2] == p.texture.pixels(), "at %.3f s" % p.time
            compared += 1
    assert compared >= 8


@pytest.mark.parametrize("kind", ["bytes", "stream", "BytesIO", "zipfile member"])
def test_frame_at_every_source(kind: str) -> None:
    raw = open(data(FILE), "rb").read()
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("intro.webm", raw)
    make: dict[str, Callable[[], object]] = {
        "bytes": lambda: raw, "stream": lambda: vell.FileStream(data(FILE)), "BytesIO": lambda: io.BytesIO(raw),
        "zipfile member": lambda: zipfile.ZipFile(archive).open("intro.webm")}
    assert picture_number(frame_at(make[kind](), 3.0)[2]) == showing_at(3.0) == 74


def test_frame_at_scaled() -> None:
    width, height, pixels = frame_at(data(FILE), 2.0, size=(16, 12))
    assert (width, height, len(pixels)) == (16, 12, 16 * 12 * 4)
    full = frame_at(data(FILE), 2.0)[2]
    # A box of 4x4 pixels of one grey gives that grey; alpha stays opaque.
    assert pixels[(6 * 16 + 2) * 4:(6 * 16 + 2) * 4 + 4] == full[(24 * 64 + 8) * 4:(24 * 64 + 8) * 4 + 4]
    assert pixels[3::4] == b"\xff" * (16 * 12)
    assert frame_at(data(FILE), 2.0, size=(128, 96))[:2] == (128, 96)


def test_frame_at_errors() -> None:
    with pytest.raises(videoplayer.Error, match="no video track"):
        frame_at(data("audio_only.webm"), 0.0)
    with pytest.raises(videoplayer.Error, match="not a WebM file"):
        frame_at(b"RIFF0000WAVE", 0.0)
    with pytest.raises(FileNotFoundError):
        frame_at(data("missing.webm"), 0.0)
    with pytest.raises(ValueError):
        frame_at(data(FILE), -1.0)
    for size, error in [((0, 10), ValueError), ((10, 20000), ValueError), ((10,), TypeError),
                        ([10, 10], TypeError), ((1.5, 2), TypeError)]:
        with pytest.raises(error):
            frame_at(data(FILE), 0.0, size=size)  # type: ignore[arg-type]


def test_frame_at_enters_at_the_key_frame_before_the_time() -> None:
    stream = vell.FileStream(data(FILE))
    assert picture_number(frame_at(stream, 5.5)[2]) == showing_at(5.5)
    # The headers, the cues and the last second's cluster: not the file.
    assert stream.bytes_delivered < stream.size / 2
