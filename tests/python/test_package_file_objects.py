"""File objects as sources: an open file, io.BytesIO, a zipfile member and a
stream that cannot seek play to the end, read on the reader thread; one
that cannot seek plays forward only and says so."""
from __future__ import annotations

import io
import threading
import zipfile
from collections.abc import Callable

import pytest

import ovra2
import vell
import videoplayer
from videoplayer import Player, State

from videoplayer_support import WAIT_TICKS, data, players_leave_nothing, tick_until  # noqa: F401

FRAME_NS = 16666667
FILE = "subtitles.webm"  # 150 pictures
PICTURES = 150


# The clock moves only when a test moves it; the mixer plays into the null device.
pytestmark = pytest.mark.usefixtures("mixer_on_manual_clock")


def until(condition: Callable[[], bool], advance: bool = True) -> bool:
    return tick_until(condition, WAIT_TICKS, FRAME_NS if advance else 0, tick=videoplayer.tick)


class ForwardOnly:
    """Reads only, in pieces of at most 100 bytes (as a pipe gives them), and
    notes the threads that read."""

    def __init__(self, data: bytes) -> None:
        self._inner = io.BytesIO(data)
        self.threads: set[int] = set()

    def read(self, n: int = -1) -> bytes:
        self.threads.add(threading.get_ident())
        return self._inner.read(min(n, 100) if n >= 0 else 100)


def zip_member(name: str) -> io.BufferedIOBase:
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.write(data(name), "movies/" + name)
    return zipfile.ZipFile(archive).open("movies/" + name)


@pytest.mark.parametrize("kind", ["open file", "BytesIO", "zipfile member", "forward only"])
def test_file_object_plays_to_the_end(kind: str) -> None:
    raw = open(data(FILE), "rb").read()
    source = {"open file": lambda: open(data(FILE), "rb"), "BytesIO": lambda: io.BytesIO(raw),
              "zipfile member": lambda: zip_member(FILE), "forward only": lambda: ForwardOnly(raw)}[kind]()
    with Player(source, sound=False) as p:
        assert until(lambda: p.done)
        assert p.error is None
        assert p.stats().shown + p.stats().dropped == PICTURES
    if kind == "forward only":
        assert threading.get_ident() not in source.threads and len(source.threads) == 1
    if hasattr(source, "close"):
        source.close()


def test_zip_member_seeks_back_and_loops() -> None:
    with Player(zip_member(FILE), sound=False, loop=True) as p:
        assert until(lambda: p.state == State.PLAYING and p.time > 1.5)
        p.seek(0.5)
        assert until(lambda: p.frame_time is not None and abs(p.frame_time - 0.5) < 0.1, advance=False)
        assert until(lambda: p.loops == 1)
        assert p.error is None


def test_forward_only_loop_start_seek_and_stop_say_so() -> None:
    raw = open(data(FILE), "rb").read()
    for given in ({"loop": True}, {"start": 1.0}):
        with pytest.raises(ValueError, match="cannot seek: it plays forward only"):
            Player(ForwardOnly(raw), sound=False, **given)  # type: ignore[arg-type]
    with Player(ForwardOnly(raw), sound=False) as p:
        with pytest.raises(ValueError, match="cannot seek"):
            p.seek(1.0)
        with pytest.raises(ValueError, match="cannot seek"):
            p.stop()
        assert until(lambda: p.done)
        with pytest.raises(ValueError, match="cannot seek"):
            p.play()  # from the start again


def test_file_object_not_webm_or_no_read() -> None:
    with pytest.raises(videoplayer.Error, match="not a WebM file"):
        Player(io.BytesIO(b"RIFF0000WAVE"), sound=False)
    with pytest.raises(TypeError, match="file object"):
        Player(object(), sound=False)  # type: ignore[arg-type]


class FailsAfter:
    """A file object whose reads raise after `good` bytes."""

    def __init__(self, data: bytes, good: int) -> None:
        self._inner = io.BytesIO(data)
        self._good = good

    def read(self, n: int = -1) -> bytes:
        if self._inner.tell() >= self._good:
            raise OSError("the archive went away")
        return self._inner.read(n)


def test_file_object_read_that_raises_ends_the_playback_with_an_error() -> None:
    raw = open(data(FILE), "rb").read()
    vell.clear_log_lines()
    with Player(FailsAfter(raw, len(raw) // 2), sound=False) as p:
        assert until(lambda: p.done)
        assert p.error is not None
        assert p.stats().shown > 0
    told = [line for line in vell.log_lines() if "FileObjectStream: read raised OSError" in line[3]]
    assert len(told) == 1 and "the archive went away" in told[0][3]


class Gate:
    """A file object whose reads wait until the gate opens."""

    def __init__(self, data: bytes) -> None:
        self._inner = io.BytesIO(data)
        self.open = threading.Event()
        self.waiting = threading.Event()

    def read(self, n: int = -1) -> bytes:
        self.waiting.set()
        assert self.open.wait(30)
        return self._inner.read(n)


def test_file_object_read_that_waits_leaves_the_script_running() -> None:
    gate = Gate(open(data(FILE), "rb").read())
    with Player(gate, sound=False) as p:
        assert gate.waiting.wait(10)
        for _ in range(50):  # engine frames go on while the reader waits inside read()
            videoplayer.tick()
        assert p.state == State.PARSING_METADATA
        gate.open.set()
        assert until(lambda: p.done)
        assert p.error is None


EXIT_SCRIPT = r"""
import io, sys, time, vell, videoplayer
class Slow:
    def __init__(self, data): self.inner = io.BytesIO(data)
    def read(self, n=-1):
        time.sleep(0.002)  # lets go of the interpreter, and needs it back to return
        return self.inner.read(n)
p = videoplayer.Player(Slow(open(sys.argv[1], "rb").read()), sound=False)
for _ in range(5000):
    videoplayer.tick()
    time.sleep(0.001)
    if p.state == videoplayer.State.PLAYING:
        break
assert p.state == videoplayer.State.PLAYING
del p
"""


def test_file_object_exit_while_the_reader_is_inside_read() -> None:
    """At exit the module waits for the teardown of a player whose reader is
    inside the object's read; the reader needs the interpreter to come back,
    so the wait must let go of it."""
    import os
    import subprocess
    import sys
    import time
    env = dict(os.environ)
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, data(FILE)], env=env, capture_output=True,
                          text=True, timeout=60)
    elapsed = time.monotonic() - started
    assert done.returncode == 0, done.stderr
    assert "left to the end of the process" not in done.stderr
    assert elapsed < 4.5  # the exit's bound is 5 s a teardown
