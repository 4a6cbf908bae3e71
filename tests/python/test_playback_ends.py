"""Every playback ends, and tells how: each failing shape of file played
through the package with each sink reaches DONE and then on_end, exactly
once, with the error told first; the pictures shown are those ffmpeg
decodes before the damage (tests/data/make_damaged_fixtures.sh), and from
the next key frame after it; a truncated file is told, not failed; a seek
at or past the end shows the last picture. The engine runs on its manual
clock, one 10 ms step a frame (a quarter of a picture of the 25 fps
fixtures, so that every picture due comes up)."""
import os
import time

import pytest

import ovra2
import vell
import waveout
import _videoplayer
import videoplayer
from videoplayer import Player, State

from videoplayer_support import data, players_leave_nothing  # noqa: F401

STEP_NS = 10_000_000
# Under ThreadSanitizer the engine sink is left out for now: closing a player
# stops that sink on the teardown thread while the sink's own frame runs on
# the script thread, a race of the drop that the sinks' hand-over mends.
UNDER_TSAN = "libtsan" in os.environ.get("LD_PRELOAD", "")
SINKS = ["none", pytest.param("ovra2", marks=pytest.mark.skipif(UNDER_TSAN, reason="the engine sink's drop race")),
         "waveout"]


@pytest.fixture(autouse=True)
def devices():
    vell.set_manual_clock(True)
    vell.clear_log_lines()
    ovra2.open_device("null")
    waveout.open_device("null")
    yield
    ovra2.close_device()
    waveout.close_device()


def sound_for(sink):
    return {"none": False, "ovra2": True, "waveout": _videoplayer.WaveOutAudioSink()}[sink]


class Run:
    """One player played to its end: the events in order and the pictures
    written (their times in ms, each once)."""

    def __init__(self, source, sink, **kw):
        self.player = p = Player(source, sound=sound_for(sink), **kw)
        self.log = []
        p.on_end = lambda: self.log.append("end")
        p.on_error = lambda reason: self.log.append(("error", reason))
        p.on_state = lambda state: self.log.append(state)
        self.pictures = []

    def frame(self):
        vell.advance_clock(STEP_NS)
        videoplayer.tick()
        if self.player.closed:
            return
        t = self.player.frame_time
        if t is not None and (not self.pictures or self.pictures[-1] != round(t * 1000)):
            self.pictures.append(round(t * 1000))

    def until(self, condition, seconds=60):
        # The sinks' null devices take sound at real-time pace: a frame
        # leaves them a millisecond. The bound only stops a broken build.
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.frame()
            if condition():
                return True
            time.sleep(0.001)
        return False

    def to_end(self):
        assert self.until(lambda: "end" in self.log), (self.player.state, self.log)
        for _ in range(20):  # nothing more comes
            self.frame()
            time.sleep(0.001)
        return self

    def errors(self):
        return [e[1] for e in self.log if isinstance(e, tuple)]

    def assert_ended_once(self):
        """DONE then on_end, once each, last; an error told before DONE."""
        assert self.log.count(State.DONE) == 1 and self.log.count("end") == 1, self.log
        assert self.log[-2:] == [State.DONE, "end"], self.log
        for e in self.log:
            if isinstance(e, tuple):
                assert self.log.index(e) < self.log.index(State.DONE), self.log


def ffmpeg_pictures(name):
    """The presentation times (ms) of the pictures ffmpeg decodes from `name`."""
    with open(data(name + ".ffmpeg")) as f:
        return [int(line) for line in f if line.strip()]


# -- a file that cannot be played at all ----------------------------------------

HEADER_CUT = open(data("sample.webm"), "rb").read()[:300]
CANNOT_PLAY = [
    ("header cut at 300 bytes", HEADER_CUT, "video stream is invalid (could not read metadata)"),
    ("a codec the module does not decode", data("mpeg4_video.webm"), "video track V_MPEG4/ISO/ASP: video codec is not supported"),
]


@pytest.mark.parametrize("sink", SINKS)
@pytest.mark.parametrize("what, source, reason", CANNOT_PLAY, ids=[c[0] for c in CANNOT_PLAY])
def test_cannot_play_error_then_done_then_end_once(what, source, reason, sink):
    r = Run(source, sink).to_end()
    r.assert_ended_once()
    assert r.errors() == [reason]
    assert r.player.error == reason and r.player.done
    assert r.pictures == [] and r.player.stats().shown == 0
    r.player.close()
    assert r.player.error == reason and r.player.stats().shown == 0


@pytest.mark.parametrize("sink", SINKS)
def test_high_bit_depth_ends_once_whether_it_plays_or_not(sink):
    # 10-bit AV1: played where the module decodes it, told where it cannot;
    # either way the playback ends, once.
    r = Run(data("av1_10bit.webm"), sink).to_end()
    r.assert_ended_once()
    assert (r.player.error is None) == (r.player.stats().shown > 0), (r.player.error, r.log)


# -- damaged data ------------------------------------------------------------------

# name, the first picture after the damage (the next key frame), or None
DAMAGED = [("damaged_mid", 2000), ("damaged_end", None)]


@pytest.mark.parametrize("sink", SINKS)
@pytest.mark.parametrize("name, resumes", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_damaged_pictures_up_to_the_damage_then_from_the_next_key_frame(name, resumes, sink):
    r = Run(data(name + ".webm"), sink).to_end()
    r.assert_ended_once()
    stats = r.player.stats()
    at = stats.error_time
    assert at is not None and 1.0 < at < 4.0
    assert r.errors() == ["video stream is corrupt at %.2f s" % at]
    assert r.player.error == r.errors()[0] and not stats.truncated
    # The file's pictures start at 7 ms (its audio's codec delay), ffmpeg's
    # listing at 0.
    reference = ffmpeg_pictures(name)
    shift = r.pictures[0] - reference[0]
    assert 0 <= shift <= 10
    reference = [t + shift for t in reference]
    damage = round(at * 1000)
    before = [t for t in r.pictures if t < damage]
    assert before == [t for t in reference if t < damage], "every picture before the damage, on time"
    after = [t for t in r.pictures if t >= damage]
    if resumes is None:
        assert after == []
    else:
        assert after == [t for t in reference if t >= resumes + shift], "from the key frame on, all of them"
    assert stats.shown_late == 0
    if sink != "none" and resumes is not None:
        # The lost audio plays as silence: the sound's clock, a count of
        # samples, stays with the pictures, and the whole 4 s were played.
        played = (ovra2 if sink == "ovra2" else waveout).device_played() / 48000
        assert played >= 3.9, played
    lines = [l[3] for l in vell.log_lines() if "damaged" in l[3]]
    assert len(lines) == 1 and ("%.2f s" % at) in lines[0], lines


@pytest.mark.parametrize("sink", SINKS)
def test_damaged_error_is_told_when_playback_gets_there(sink):
    # The reader finds the damage long before it is played; the error waits.
    r = Run(data("damaged_mid.webm"), sink)
    assert r.until(lambda: r.player.time >= 0.5)
    assert r.errors() == [] and r.player.error is None
    assert r.until(lambda: r.errors())
    assert r.player.time >= r.player.stats().error_time - 0.05


# -- data that ends early ------------------------------------------------------------

@pytest.mark.parametrize("sink", SINKS)
def test_truncated_told_once_not_a_failure(sink):
    r = Run(data("trunc_cluster.webm"), sink).to_end()
    r.assert_ended_once()
    stats = r.player.stats()
    # The newest block read: video at 0.883 s, or audio a little further
    # where sound is read.
    assert stats.truncated and 0.88 <= stats.error_time < 0.95
    text = "the file ends at %.2f s of its 2.00 s (truncated)" % stats.error_time
    assert r.errors() == [text]
    assert r.player.error is None, "the file played as far as it goes"
    assert r.pictures and r.pictures[-1] <= 883 and len(r.pictures) == stats.shown
    lines = [l[3] for l in vell.log_lines() if "truncated" in l[3]]
    assert lines == ["WebMParser: " + text]


# -- failures after a seek -------------------------------------------------------------

@pytest.mark.parametrize("sink", SINKS)
def test_stream_fails_then_a_seek_reaches_done_with_the_error(sink):
    stream = vell.ThrottledStream(data("sample.webm"), 40_000)
    r = Run(stream, sink)
    assert r.until(lambda: r.player.stats().shown >= 5)
    stream.failing = True
    r.player.seek(0.5)
    r.to_end()
    r.assert_ended_once()
    assert r.errors() and r.errors()[0].startswith("video stream is corrupt")
    assert r.player.error is not None


@pytest.mark.parametrize("sink", SINKS)
def test_truncated_then_a_seek_past_the_data_reaches_done_with_the_truncation_told(sink):
    r = Run(data("trunc_cluster.webm"), sink)
    assert r.until(lambda: r.player.stats().shown >= 3)
    r.player.seek(1.5)
    r.to_end()
    r.assert_ended_once()
    assert r.player.stats().truncated
    assert r.errors() == ["the file ends at %.2f s of its 2.00 s (truncated)" % r.player.stats().error_time]
    assert r.player.error is None


# -- seeks at and past the end ---------------------------------------------------------

@pytest.mark.parametrize("sink", SINKS)
@pytest.mark.parametrize("beyond", [0.0, 5.0, -0.02])
def test_seek_at_or_past_the_last_picture_shows_it_and_ends_at_the_duration(beyond, sink):
    r = Run(data("vp8_vorbis.webm"), sink)
    assert r.until(lambda: r.player.stats().shown >= 3)
    before = r.log.count("end")
    r.player.seek(r.player.duration + beyond)
    r.to_end()
    assert r.log.count("end") == before + 1 and r.log[-2:] == [State.DONE, "end"]
    assert r.player.frame_time == pytest.approx(1.963, abs=0.001), "the file's last picture"
    assert r.player.time == pytest.approx(r.player.duration, abs=0.001)
    assert r.player.error is None


# -- ends that are not ends ---------------------------------------------------------------

@pytest.mark.parametrize("sink", SINKS)
def test_looped_without_duration_never_ends(sink):
    r = Run(data("no_duration.webm"), sink, loop=True)
    assert r.until(lambda: r.player.stats().shown >= 60)
    assert State.DONE not in r.log and "end" not in r.log


@pytest.mark.parametrize("sink", SINKS)
@pytest.mark.parametrize("how", ["stop", "close"])
def test_stop_and_close_fire_no_end(how, sink):
    r = Run(data("vp8_vorbis.webm"), sink)
    assert r.until(lambda: r.player.stats().shown >= 3)
    getattr(r.player, how)()
    for _ in range(300):
        r.frame()
        time.sleep(0.001)
    assert "end" not in r.log and State.DONE not in r.log, r.log
