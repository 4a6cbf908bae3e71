"""A sink that the caller keeps serves one player after another: however the
old player leaves it (closed, dropped, re-initialised in any state, after a
single frame, still buffering a slow stream), the next player on it plays
to DONE, from its start, with a moving clock and none of the old player's
sound. Checked in the WAV device for both sinks, through the raw module and
the package. A sink given to a second live player is refused."""

import gc
import time

import numpy as np
import pytest

import vell
import videoplayer
import _videoplayer
from _videoplayer import State

from audio_support import Output, RATE, TICK_S, data

pytestmark = pytest.mark.usefixtures("no_leaks")

OLD = "vp8_vorbis.webm"  # 440 Hz left: what must not be heard after the hand-over
NEW = "vp9_vorbis.webm"  # 330 Hz left, 2 s
NEW_HZ = 330
OLD_HZ = 440
WINDOW = RATE // 20      # 50 ms
TAKEN = "the sink is already used by another player"


class Raw:
    """The raw module: a VideoPlayer on an engine stream."""

    def make(self, source, sink):
        stream = source if not isinstance(source, str) else vell.FileStream(data(source))
        return _videoplayer.VideoPlayer(stream, sink, 0, False)

    def reinit(self, player, name, sink):
        player.__init__(vell.FileStream(data(name)), sink, 0, False)
        return player

    def tick(self):
        vell.tick()

    def state(self, player):
        return State(player.state)

    def close(self, player):
        return None  # the raw module has no close: letting go is the drop


class Package:
    """The package: a videoplayer.Player with sound=<sink>."""

    def make(self, source, sink):
        return videoplayer.Player(data(source) if isinstance(source, str) else source, sound=sink, texture=False)

    def reinit(self, player, name, sink):
        player.__init__(data(name), sound=sink, texture=False)
        return player

    def tick(self):
        videoplayer.tick()

    def state(self, player):
        return player.state

    def close(self, player):
        player.close()
        return None


def wait(surface, condition, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        surface.tick()
        time.sleep(TICK_S)
        if condition():
            return True
    return False


def playing(surface, name, sink, seconds=0.3):
    p = surface.make(name, sink)
    assert wait(surface, lambda: surface.state(p) == State.PLAYING)
    assert wait(surface, lambda: p.media_time > seconds * 1e9 if surface is RAW else p.time > seconds)
    return p


def slow(name, size=4000):
    return vell.ThrottledStream(data(name), size)


# Each case leaves `old` as the case says and returns the new player on the sink.
def close_paused(surface, sink):
    old = playing(surface, OLD, sink)
    old.pause()
    surface.tick()
    old = surface.close(old)
    return surface.make(NEW, sink)


def drop_playing(surface, sink):
    old = playing(surface, OLD, sink)
    del old
    return surface.make(NEW, sink)


def reinit_parsing(surface, sink):
    old = surface.make(OLD, sink)
    assert surface.state(old) == State.PARSING_METADATA
    return surface.reinit(old, NEW, sink)


def reinit_buffering(surface, sink):
    stream = slow(OLD)
    old = surface.make(stream, sink)
    assert wait(surface, lambda: (stream.deliver(1000) or True) and surface.state(old) == State.INITIAL_BUFFERING)
    return surface.reinit(old, NEW, sink)


def reinit_playing(surface, sink):
    return surface.reinit(playing(surface, OLD, sink), NEW, sink)


def reinit_paused(surface, sink):
    old = playing(surface, OLD, sink)
    old.pause()
    surface.tick()
    return surface.reinit(old, NEW, sink)


def one_frame(surface, sink):
    old = surface.make(OLD, sink)
    surface.tick()
    old = surface.close(old)
    return surface.make(NEW, sink)


def slow_stream(surface, sink):
    stream = slow(OLD)
    old = surface.make(stream, sink)
    assert wait(surface, lambda: (stream.deliver(1000) or True) and surface.state(old) == State.INITIAL_BUFFERING)
    del old
    return surface.make(NEW, sink)


def rebinding(surface, sink):
    p = playing(surface, OLD, sink)
    with pytest.raises(ValueError, match=TAKEN):
        p = surface.make(NEW, sink)  # the old player still holds the sink here
    p = surface.close(p)
    p = surface.make(NEW, sink)
    return p


RAW, PACKAGE = Raw(), Package()
CASES = [close_paused, drop_playing, reinit_parsing, reinit_buffering, reinit_playing, reinit_paused,
         one_frame, slow_stream, rebinding]


def tones(samples):
    """For each 50 ms window of the left channel that is loud throughout:
    the strength of the new file's tone and of the old one's."""
    found = []
    hann = np.hanning(WINDOW)
    for at in range(0, len(samples) - WINDOW, WINDOW):
        window = samples[at:at + WINDOW, 0]
        # Judged only where the window is loud throughout: a window the sound
        # starts or ends in smears its tone over every frequency.
        if np.abs(window).reshape(10, -1).max(axis=1).min() > 0.02:
            spectrum = np.abs(np.fft.rfft(window * hann, WINDOW * 8))
            strength = lambda hz: spectrum[int(hz * WINDOW * 8 / RATE) - 8:int(hz * WINDOW * 8 / RATE) + 9].max()
            found.append((strength(NEW_HZ), strength(OLD_HZ)))
    return found


@pytest.mark.parametrize("kind", ["ovra2", "waveout"])
@pytest.mark.parametrize("surface", [RAW, PACKAGE], ids=["raw", "package"])
@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_handed_on_sink_next_player_plays_to_done_with_its_own_sound_only(kind, surface, case):
    out = Output(kind)
    new = case(surface, out.sink)
    handed_at = out.played()
    start = time.monotonic()
    assert wait(surface, lambda: surface.state(new) == State.DONE, 15), surface.state(new)
    assert not (new.is_paused if surface is RAW else new.paused)
    if surface is PACKAGE:
        assert new.error is None
        new.close()
    new = None
    gc.collect()
    assert wait(RAW, lambda: _videoplayer_pending() == 0)
    samples = out.close()
    # The device's own latency aside, nothing of the old file after the hand-over.
    after = tones(samples[handed_at + RATE // 10:])
    old = [i for i, (new_tone, old_tone) in enumerate(after) if old_tone > 0.1 * new_tone]
    assert not old, f"the old file's tone in windows {old} of {len(after)}"
    # All of the new file's 2 s, from its start, on a moving clock.
    assert 1.75 <= len(after) * WINDOW / RATE <= 2.15, len(after)
    assert time.monotonic() - start < 10


def _videoplayer_pending():
    return vell.memory().get("PlayerData", (0, 0, 0))[0]


@pytest.mark.parametrize("kind", ["ovra2", "waveout"])
def test_sink_of_a_live_player_refused_with_value_error(kind):
    out = Output(kind, device="null")
    first = Raw().make(OLD, out.sink)
    with pytest.raises(ValueError, match=TAKEN):
        Raw().make(NEW, out.sink)
    with pytest.raises(ValueError, match=TAKEN):
        videoplayer.Player(data(NEW), sound=out.sink, texture=False)
    # The first player is untouched, and once it is gone the sink is free.
    assert wait(RAW, lambda: first.state == State.PLAYING)
    del first
    second = Raw().make(NEW, out.sink)
    assert wait(RAW, lambda: second.state == State.PLAYING)
    del second
    gc.collect()
    assert wait(RAW, lambda: _videoplayer_pending() == 0)
    out.close()
