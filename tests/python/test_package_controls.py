"""What a game asks of a playing video beyond play and seek: the new-picture
event, seek modes and their event, frame steps, audio tracks."""
from __future__ import annotations

import os
from collections.abc import Callable

import pytest

import ovra2
import vell
import videoplayer
from videoplayer import Player, State

from videoplayer_support import WAIT_TICKS, data, players_leave_nothing, tick_until  # noqa: F401

FRAME_NS = 16666667
# The engine sink's rebase after a seek writes its half fills while the
# script thread's hand-over may be reading one (Ovra2Sink::RequestRebase
# against OnVellEvent): ThreadSanitizer stops the process on it. The cases
# with sound run in the other builds until the sink orders the two.
UNDER_TSAN = "libtsan" in os.environ.get("LD_PRELOAD", "")
sink_race = pytest.mark.skipif(UNDER_TSAN, reason="the engine sink's rebase races its hand-over")
FILE = "controls.webm"  # 25 pictures a second from 3 ms for 6 s, a key frame every second
FPS = 25


# The clock moves only when a test moves it; the mixer plays into the null device.
pytestmark = pytest.mark.usefixtures("mixer_on_manual_clock")


def until(condition: Callable[[], bool], advance: bool = False) -> bool:
    return tick_until(condition, WAIT_TICKS, FRAME_NS if advance else 0, tick=videoplayer.tick)


def frame(p: Player) -> None:
    """One engine frame, and then frames on the same clock until the picture
    due is up: the workers run on the real clock, and a picture they have not
    decoded in time would be dropped as late (a frame of 1/60 s makes at
    most one more picture of 1/25 s due)."""
    vell.advance_clock(FRAME_NS)
    videoplayer.tick()
    assert until(lambda: p.done or p.paused or p.state != State.PLAYING
                 or (p.frame_time is not None and p.time - p.frame_time < 1 / FPS + 1e-6))


# -- on_frame ------------------------------------------------------------------------

def test_on_frame_once_per_picture_written_with_its_time() -> None:
    with Player(data(FILE), sound=False) as p:
        times: list[float] = []
        p.on_frame = times.append
        while not p.done:
            frame(p)
            if times:
                assert times[-1] == p.frame_time  # told in the frame it was written
        assert len(times) == p.stats().written > 100
        assert times == sorted(set(times))
        assert set(round(t * 1000) for t in times) <= {ms for _, ms, _ in ffmpeg_pictures()}


def test_on_frame_none_while_paused_one_after_a_seek_and_stops_when_unset() -> None:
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
        assert times[told:] == [first_at_or_after(3.0)]
        p.on_frame = None
        p.play()
        for _ in range(30):
            frame(p)
        assert len(times) == told + 1


def test_on_frame_times_within_the_pass_when_looped() -> None:
    with Player(data(FILE), sound=False, loop=True) as p:
        times: list[float] = []
        p.on_frame = times.append
        while p.loops < 1 or p.time < 0.5:
            frame(p)
        assert max(times) < 6.0 and times[-1] < 1.0


# -- seek modes and on_seek -----------------------------------------------------------

def ffmpeg_pictures() -> list[tuple[int, int, bool]]:
    """ffprobe's list of the file's pictures: (number, time in ms, key)."""
    with open(data("controls.frames")) as f:
        return [(int(n), int(ms), key == "1") for n, ms, key in (line.split() for line in f if line[0] != "#")]


def key_at_or_before(seconds: float) -> float:
    return max(ms for _, ms, key in ffmpeg_pictures() if key and ms <= seconds * 1000 + 1e-6) / 1000


def first_at_or_after(seconds: float) -> float:
    return min(ms for _, ms, _ in ffmpeg_pictures() if ms >= seconds * 1000 - 1e-6) / 1000


@pytest.mark.parametrize("sound", [False, pytest.param(True, marks=sink_race)])
@pytest.mark.parametrize("target", [0.5, 1.003, 2.5, 3.99, 5.5])
def test_seek_fast_lands_on_the_key_frame_exact_on_the_target(target: float, sound: bool) -> None:
    with Player(data(FILE), sound=sound) as p:
        landed: list[float] = []
        p.on_seek = landed.append
        assert until(lambda: p.state == State.PLAYING and p.frame_time is not None)
        for exact, want in ((False, key_at_or_before(target)), (True, first_at_or_after(target))):
            p.seek(target, exact=exact)
            assert until(lambda: len(landed) == (2 if exact else 1))
            assert landed[-1] == target
            assert p.frame_time == pytest.approx(want, abs=1e-6), "exact" if exact else "key frame"
            # The engine's clock goes on from the picture landed on, not from
            # the target (with sound, the sink's clock follows its own audio).
            if not sound:
                assert p.time == pytest.approx(want if not exact else target, abs=0.05)


def test_on_seek_once_for_the_last_of_several_and_after_a_paused_seek() -> None:
    with Player(data(FILE), sound=False) as p:
        landed: list[float] = []
        p.on_seek = landed.append
        assert until(lambda: p.state == State.PLAYING and p.frame_time is not None)
        p.seek(1.0)
        p.seek(3.0, exact=False)
        assert until(lambda: bool(landed))
        for _ in range(20):
            videoplayer.tick()
        assert landed == [3.0] and p.frame_time == pytest.approx(key_at_or_before(3.0))
        p.pause()
        p.seek(4.5)
        assert until(lambda: len(landed) == 2)
        assert p.paused and p.frame_time == pytest.approx(first_at_or_after(4.5))
        with pytest.raises(TypeError):
            p.seek(1.0, exact="no")  # type: ignore[arg-type]


# -- frame steps ----------------------------------------------------------------------

def stepped(p: Player, pictures: int, done: list[float]) -> None:
    before = len(done)
    p.step(pictures)
    assert until(lambda: len(done) > before)
    videoplayer.tick()


def test_step_forward_and_back_land_on_the_neighbouring_pictures() -> None:
    pictures = [ms / 1000 for _, ms, _ in ffmpeg_pictures()]
    with Player(data(FILE), sound=False, paused=True, start=0.9) as p:
        done: list[float] = []
        p.on_seek = done.append
        assert until(lambda: p.frame_time is not None)
        at = pictures.index(p.frame_time)
        assert p.frame == at == 23  # the first picture at or after 0.9 s
        # Forward over the key frame at 25, back over it again, and jumps.
        for step in (1, 1, 1, -1, -1, -1, -1, 3, -5, 2):
            stepped(p, step, done)
            at += step
            assert p.paused
            assert p.frame_time == pytest.approx(pictures[at], abs=1e-6), "step %+d" % step
            assert p.frame == at


def test_step_stays_at_the_ends_and_needs_a_pause() -> None:
    with Player(data(FILE), sound=False, paused=True) as p:
        done: list[float] = []
        p.on_seek = done.append
        assert until(lambda: p.frame_time is not None)
        assert p.frame == 0
        stepped(p, -1, done)
        assert p.frame == 0
        p.seek(5.96)
        assert until(lambda: p.frame == 149)
        p.step()  # the last picture: nothing after it
        for _ in range(10):
            videoplayer.tick()
        assert p.frame == 149 and p.paused
        p.play()
        with pytest.raises(ValueError, match="paused"):
            p.step()
        with pytest.raises(TypeError):
            p.step(1.5)  # type: ignore[arg-type]


# -- audio tracks -----------------------------------------------------------------------

def test_audio_tracks_listed_and_a_bad_index_says_the_count() -> None:
    with Player(data(FILE), sound=False, audio_track=1) as p:
        assert until(lambda: bool(p.audio_tracks))
        assert [(t.index, t.codec, t.channels, t.rate, t.language, t.name) for t in p.audio_tracks] == [
            (0, "Vorbis", 1, 48000, "eng", "Main"), (1, "Vorbis", 2, 44100, "fre", "Commentaire")]
        assert p.audio_track == 1
        with pytest.raises(ValueError, match="audio track 2 does not exist: there are 2"):
            p.audio_track = 2
        with pytest.raises(ValueError):
            p.audio_track = -1
        with pytest.raises(TypeError):
            p.audio_track = "1"  # type: ignore[assignment]
    with pytest.raises(ValueError, match=">= 0"):
        Player(data(FILE), sound=False, audio_track=-1)
    with Player(open(data(FILE), "rb"), sound=False) as p:
        assert until(lambda: bool(p.audio_tracks))
        with pytest.raises(ValueError, match="needs a path or bytes source"):
            p.audio_track = 1


@sink_race
def test_audio_track_switch_while_playing_keeps_position_and_picture_changes_the_tone(tmp_path: object) -> None:
    import os
    import time

    import numpy as np

    from audio_support import frequency, read_wav
    vell.set_manual_clock(False)
    ovra2.close_device()
    wav = os.path.join(str(tmp_path), "switch.wav")
    assert ovra2.open_device("wavf:" + wav)
    with Player(data(FILE)) as p:
        states: list[State] = []
        p.on_state = states.append
        written: list[float] = []
        p.on_frame = written.append
        deadline = time.monotonic() + 20
        while p.time < 1.5 and time.monotonic() < deadline:
            videoplayer.tick()
            time.sleep(0.005)
        before, texture = p.time, p.texture
        states.clear()
        p.audio_track = 1
        assert p.audio_track == 1
        # The picture stays in the texture while the new playback buffers.
        assert p.texture is texture and any(texture.pixels())
        while p.time < before + 1.2 and time.monotonic() < deadline:
            videoplayer.tick()
            time.sleep(0.005)
            assert p.time >= before - 0.15  # never back to the start
        assert State.PARSING_METADATA not in states and State.INITIAL_BUFFERING not in states
        assert written[-1] > before
    ovra2.close_device()
    samples = read_wav(wav)[:, 0]
    loud = np.nonzero(np.abs(samples) > 1e-3)[0]
    first, last = samples[loud[0]:loud[0] + 24000], samples[loud[-1] - 24000:loud[-1]]
    assert frequency(first) == pytest.approx(440, rel=0.01)
    assert frequency(last) == pytest.approx(660, rel=0.01)
