"""When the package starts a playback: a slow source as soon as it can play
through, a fixed lead with buffer=SECONDS, a local file at once; and the
raw module's own thresholds unless its start lead is set. The engine runs
on its manual clock, and a ThrottledStream delivers at a rate of that
clock, so the seconds below are engine seconds."""
import os
import time

import pytest

import ovra2
import vell
import videoplayer
from _videoplayer import VideoPlayer
from videoplayer import Player, State

from videoplayer_support import data, players_leave_nothing, until_due_picture_shown  # noqa: F401

FRAME_NS = 16666667
SAMPLE = data("sample.webm")
SAMPLE_SECONDS = 4.003
BITRATE = os.path.getsize(SAMPLE) / SAMPLE_SECONDS  # bytes per second of media
PICTURE_SECONDS = 0.04  # 25 pictures a second
LAST_PICTURE = 3.963


# The clock moves only when a test moves it; the mixer plays into the null device.
pytestmark = pytest.mark.usefixtures("mixer_on_manual_clock")


def catch_up(stream, size):
    """Lets the reader take what has arrived: until it waits for more bytes
    (or has them all). A few milliseconds on an idle machine; the bound is
    generous because a loaded one (or a sanitizer build) can hold the reader
    back for longer, and a reader left behind rebuffers a source that keeps
    up."""
    end = time.monotonic() + 2
    while time.monotonic() < end:
        if stream.reader_waiting or stream.arrived >= size:
            return True
        time.sleep(0.0005)
    return False


class Run:
    """One playback of `path` over a stream at `factor` times its bitrate,
    an engine frame at a time."""

    def __init__(self, factor, **options):
        self.size = os.path.getsize(SAMPLE)
        self.stream = vell.ThrottledStream(SAMPLE, int(BITRATE * factor))
        self.player = Player(self.stream, **options)
        self.seconds = 0.0
        self.first_picture = None
        self.caught_up = 0
        self.times = []

    def frame(self):
        until_due_picture_shown(self.player, PICTURE_SECONDS, LAST_PICTURE, videoplayer.tick)
        vell.advance_clock(FRAME_NS)
        self.seconds += FRAME_NS / 1e9
        self.caught_up += catch_up(self.stream, self.size)
        time.sleep(0.001)  # the decoders, after the reader
        videoplayer.tick()
        if self.first_picture is None and self.player.frame_time is not None:
            self.first_picture = self.seconds
            self.lead_at_start = self.player.buffered
        self.times.append(self.player.time)

    def until_done(self, seconds):
        while not self.player.done and self.seconds < seconds:
            self.frame()
        return self.player.done

    def close(self):
        # The rest arrives at once: a reader waiting for bytes would hold
        # the teardown while the manual clock stands.
        self.stream.deliver(self.size)
        self.player.close()


def test_slow_source_faster_than_its_bitrate_starts_at_a_second_ahead_and_never_rebuffers():
    run = Run(1.5)
    try:
        assert run.until_done(20), run.player.state
        assert run.first_picture is not None and run.first_picture <= 1.5, run.first_picture
        s = run.player.stats()
        assert s.rebufferings == 0
        assert s.shown >= 95  # of 100
        assert run.caught_up > len(run.times) // 2, "the reader kept up with the stream"
    finally:
        run.close()


@pytest.mark.parametrize("options, rebuffers", [
    ({}, False),              # waits until a second is left over when the rest has arrived
    ({"buffer": 0.5}, True),  # starts at half a second whatever the rate: rebuffers
])
def test_slow_source_slower_than_its_bitrate_plays_to_the_end_never_freezes(options, rebuffers):
    run = Run(0.5, **options)
    try:
        assert run.until_done(40), run.player.state
        s = run.player.stats()
        assert s.shown >= 90, s
        assert (s.rebufferings > 0) == rebuffers, s
        # Never frozen: playing, the time moves on every few frames; every
        # stop is a rebuffering that ends.
        still = longest = 0
        for a, b in zip(run.times, run.times[1:]):
            still = still + 1 if b == a else 0
            longest = max(longest, still)
        assert longest < 60 * 8, longest  # 8 s: a rebuffering and its 2 s follow-up
    finally:
        run.close()


def test_fixed_lead_starts_at_that_lead_even_when_the_source_would_keep_up():
    early, late = Run(1.5, buffer=0.25), Run(1.5, buffer=2.0)
    try:
        for run in (early, late):
            while run.first_picture is None and run.seconds < 10:
                run.frame()
        assert 0.25 <= early.lead_at_start < late.lead_at_start
        assert late.lead_at_start >= 2.0
    finally:
        early.close()
        late.close()


def test_local_file_starts_at_once():
    # A local file is read through at once: it starts as soon as its first
    # pictures and sound are decoded, with no engine time passing at all
    # (no arrival to measure, no lead to wait for).
    with Player(SAMPLE) as p:
        end = time.monotonic() + 20
        while p.frame_time is None and time.monotonic() < end:
            videoplayer.tick()
            time.sleep(0.001)
        assert p.frame_time is not None, p.state


def test_bad_buffer_type_and_value_errors():
    with pytest.raises(TypeError, match="buffer must be a number of seconds"):
        Player(SAMPLE, buffer="1")
    with pytest.raises(ValueError, match="buffer must be a finite number of seconds"):
        Player(SAMPLE, buffer=-1.0)


def test_raw_module_keeps_its_thresholds_unless_the_lead_is_set():
    stream = vell.ThrottledStream(SAMPLE, int(BITRATE * 1.5))
    raw = VideoPlayer(stream, None, 0, False)
    assert (raw.start_lead, raw.start_lead_by_arrival) == (0, False)
    size = os.path.getsize(SAMPLE)
    seconds = 0.0
    while raw.state != State.PLAYING and seconds < 10:
        vell.advance_clock(FRAME_NS)
        seconds += FRAME_NS / 1e9
        catch_up(stream, size)
        time.sleep(0.001)
        vell.tick()
    # Video alone waits for 30 encoded pictures, 1.2 s of this file's.
    assert raw.state == State.PLAYING and seconds >= 1.2 / 1.5, seconds
    raw.start_lead = 500_000_000
    raw.start_lead_by_arrival = True
    assert (raw.start_lead, raw.start_lead_by_arrival) == (500_000_000, True)
    stream.deliver(size)
    stream = None
    raw = None
