"""What a game asks of a playing video beyond play and seek: the new-picture
event, seek modes and their event, frame steps, audio tracks."""
from __future__ import annotations

from collections.abc import Callable

import pytest

import ovra2
import vell
import videoplayer
from videoplayer import Player, State

from videoplayer_support import WAIT_TICKS, data, players_leave_nothing, tick_until  # noqa: F401

FRAME_NS = 16666667
FILE = "subtitles.webm"  # 25 pictures a second for 6 s, a key frame every second
FPS = 25


@pytest.fixture(autouse=True)
def manual_clock() -> object:
    vell.set_manual_clock(True)
    ovra2.open_device("null")
    yield
    ovra2.close_device()


def until(condition: Callable[[], bool], advance: bool = False) -> bool:
    return tick_until(condition, WAIT_TICKS, FRAME_NS if advance else 0, tick=videoplayer.tick)


def frame(p: Player) -> None:
    """One engine frame with the reader let ahead of the engine's clock (the
    workers run on the real one)."""
    ahead = min(p.time + 0.5, (p.duration or 0) - 0.1)
    assert until(lambda: p.buffered >= ahead or p.done)
    vell.advance_clock(FRAME_NS)
    videoplayer.tick()


# -- on_frame ------------------------------------------------------------------------

def test_OnFrame_OncePerPictureWrittenWithItsTime() -> None:
    with Player(data(FILE), sound=False) as p:
        times: list[float] = []
        p.on_frame = times.append
        while not p.done:
            frame(p)
            if times:
                assert times[-1] == p.frame_time  # told in the frame it was written
        assert len(times) == p.stats().written > 100
        assert times == sorted(set(times))
        assert all(abs(t * FPS - round(t * FPS)) < 1e-6 for t in times)


def test_OnFrame_NoneWhilePausedOneAfterASeekAndStopsWhenUnset() -> None:
    with Player(data(FILE), sound=False) as p:
        times: list[float] = []
        p.on_frame = times.append
        assert until(lambda: len(times) > 3, advance=True)
        p.pause()
        videoplayer.tick()
        told = len(times)
        for _ in range(30):
            frame(p)
        assert len(times) == told
        p.seek(3.0)
        assert until(lambda: len(times) > told)
        assert times[told:] == [3.0]
        p.on_frame = None
        p.play()
        for _ in range(30):
            frame(p)
        assert len(times) == told + 1


def test_OnFrame_TimesWithinThePassWhenLooped() -> None:
    with Player(data(FILE), sound=False, loop=True) as p:
        times: list[float] = []
        p.on_frame = times.append
        while p.loops < 1 or p.time < 0.5:
            frame(p)
        assert max(times) < 6.0 and times[-1] < 1.0
