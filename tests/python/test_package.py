"""The videoplayer package: its arguments and keywords, times in seconds,
seeks at every point of a playback, its events, its texture, its own sound
channels, release on close, and a clear exception for every wrong call."""
import math
import os
import time

import pytest

import ovra2
import vell
import videoplayer
import _videoplayer as _vp
import waveout
from videoplayer import Player, State

from videoplayer_support import WAIT_TICKS, data, players_leave_nothing, settle, tick_frames, tick_until  # noqa: F401

FRAME_NS = 16666667  # one engine frame at 60 Hz
SIZE_CHANGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "play", "data", "size_change.webm")


# The clock moves only when a test moves it; the mixer plays into the null device.
pytestmark = pytest.mark.usefixtures("mixer_on_manual_clock")


def frames(count):
    tick_frames(count, FRAME_NS, tick=videoplayer.tick)


def until(condition, advance=True, bound=WAIT_TICKS):
    """Engine frames, with the package's events, until condition() holds
    (the clock moves 1/60 s a frame when `advance`; the workers run on their
    own meanwhile); the bound only stops a broken build."""
    return tick_until(condition, bound, FRAME_NS if advance else 0, tick=videoplayer.tick)


def playing(player):
    assert until(lambda: player.state == State.PLAYING and player.frame_time is not None, advance=False)


class Events:
    def __init__(self, player):
        self.log = []
        player.on_end = lambda: self.log.append("end")
        player.on_loop = lambda n: self.log.append(("loop", n))
        player.on_error = lambda reason: self.log.append(("error", reason))
        player.on_state = lambda state: self.log.append(state)

    def count(self, what):
        return sum(1 for e in self.log if e == what or isinstance(e, tuple) and e[0] == what)


# -- arguments -----------------------------------------------------------------

def test_defaults_play_to_the_end_with_sound_and_own_texture():
    with Player(data("sample.webm")) as p:
        ev = Events(p)
        assert p.channel is not None and p.volume == 1.0 and not p.loop
        assert p.playing and not p.paused and not p.done
        assert until(lambda: p.done)
        videoplayer.tick()
        assert ev.log[-1] == "end" and State.PLAYING in ev.log and ev.log[-2] == State.DONE
        assert (p.texture.width, p.texture.height) == (320, 180)
        info = p.video_info
        assert (info.width, info.height, info.alpha) == (320, 180, False)


@pytest.mark.parametrize("source", ["path", "pathlike", "bytes", "stream"])
def test_source_path_bytes_or_stream_play_the_same(source):
    path = data("video_only.webm")
    given = {"path": path, "pathlike": __import__("pathlib").Path(path),
             "bytes": open(path, "rb").read(), "stream": vell.FileStream(path)}[source]
    with Player(given, sound=False) as p:
        assert until(lambda: p.done)
        assert p.stats().written == p.stats().shown > 0
        assert p.error is None


def test_sound_false_plays_on_the_clock_without_a_channel():
    with Player(data("sample.webm"), sound=False) as p:
        assert p.channel is None
        playing(p)
        before = p.time
        frames(30)
        assert p.time == pytest.approx(before + 0.5, abs=0.02)
        assert p.stats().largest_gap is None  # no sound played


def test_sound_sink_takes_the_callers_sink():
    import _videoplayer
    sink = _videoplayer.Ovra2Sink(ovra2.GetDirectSoundPtr(), ovra2.GetStreamPositionPtr(), 7)
    with Player(data("sample.webm"), sound=sink, volume=0.5) as p:
        assert p.channel is None and sink.volume == 0.5
        p.volume = 0.25
        assert sink.volume == 0.25
        playing(p)
    del sink


def test_paused_stands_until_play():
    with Player(data("sample.webm"), sound=False, paused=True) as p:
        assert p.paused and not p.playing
        frames(60)
        assert p.time == 0.0
        p.play()
        playing(p)
        frames(30)
        assert p.time > 0.4


def test_pause_and_play_time_stands_while_paused():
    with Player(data("sample.webm"), sound=False) as p:
        playing(p)
        frames(20)
        p.pause()
        t, ft = p.time, p.frame_time
        frames(30)
        assert (p.time, p.frame_time) == (t, ft)
        p.play()
        frames(30)
        assert p.time == pytest.approx(t + 0.5, abs=0.02)


# -- times and seeks -----------------------------------------------------------

def test_times_in_seconds_and_the_picture_time_trails_the_clock():
    with Player(data("sample.webm"), sound=False) as p:
        assert until(lambda: p.duration is not None, advance=False)
        assert p.duration == pytest.approx(4.0, abs=0.05)
        playing(p)
        shown = []
        for _ in range(60):
            frames(1)
            assert isinstance(p.time, float)
            # The picture in the texture is the newest due one, or the
            # next while none is due: never a picture's length (40 ms) ahead.
            assert p.frame_time < p.time + 0.041
            shown.append(p.frame_time)
        assert shown == sorted(shown) and shown[-1] > shown[0]
        assert 0 < p.buffered <= p.duration


def test_live_file_has_no_duration():
    with Player(data("no_duration.webm"), sound=False) as p:
        playing(p)
        assert p.duration is None


# Needs: a seek in PARSING_METADATA / INITIAL_BUFFERING is kept and carried out.
def test_start_first_picture_is_at_the_start_time():
    with Player(data("sample.webm"), sound=False, start=2.0) as p:
        playing(p)
        assert 2.0 - 0.041 <= p.frame_time <= 2.05
        assert p.time >= 2.0 - 1e-9


def test_seek_while_playing_lands_at_the_target():
    with Player(data("sample.webm"), sound=False) as p:
        playing(p)
        p.seek(3.0)
        assert until(lambda: p.state == State.PLAYING and p.frame_time >= 2.9)
        assert 2.9 <= p.frame_time < p.time + 0.041 and p.time < 3.2


# Needs: a seek in DONE plays again from the target.
def test_seek_after_end_plays_again_and_ends_again():
    with Player(data("video_only.webm"), sound=False) as p:
        ev = Events(p)
        assert until(lambda: p.done)
        p.seek(0.5)
        assert until(lambda: p.state == State.PLAYING, advance=False)
        assert until(lambda: p.done)
        videoplayer.tick()
        assert ev.count("end") == 2


# Needs: a seek beyond the duration lands at DONE with media time = duration.
def test_seek_beyond_the_end_ends_at_the_duration():
    with Player(data("sample.webm"), sound=False) as p:
        ev = Events(p)
        playing(p)
        p.seek(60.0)
        assert until(lambda: p.done)
        videoplayer.tick()
        assert p.time == pytest.approx(p.duration, abs=1e-6)
        assert ev.count("end") == 1


def test_play_after_end_replays_from_the_start():
    with Player(data("video_only.webm"), sound=False) as p:
        assert until(lambda: p.done)
        p.play()
        assert until(lambda: p.state == State.PLAYING, advance=False)
        assert p.time < 0.5


def test_stop_pauses_at_the_start():
    with Player(data("sample.webm"), sound=False) as p:
        playing(p)
        frames(60)
        p.stop()
        assert p.paused and not p.playing
        assert until(lambda: p.state == State.PLAYING, advance=False)
        assert p.time < 0.05


# -- events ----------------------------------------------------------------------

def test_loop_on_loop_with_pass_numbers_and_time_within_the_pass():
    with Player(data("video_only.webm"), sound=False, loop=True) as p:
        ev = Events(p)
        playing(p)
        d = p.duration
        assert until(lambda: ev.count("loop") >= 3)
        assert [e for e in ev.log if isinstance(e, tuple)] == [("loop", 1), ("loop", 2), ("loop", 3)]
        assert 0 <= p.time < d and p.loops == 3
        assert "end" not in ev.log


@pytest.mark.parametrize("name, sound, pass_seconds", [
    ("live.webm", False, 2.003),    # no Duration: the last picture (1.963 s) and its spacing
    ("live.webm", True, 2.0173),    # no Duration, with sound: its 96 832 samples
    ("vp9_opus.webm", True, 2.0),   # Duration 2.008 s, sound 2.000 s
])
def test_loop_passes_come_from_the_data(name, sound, pass_seconds):
    with Player(data(name), sound=sound, loop=True) as p:
        ev = Events(p)
        playing(p)
        assert until(lambda: ev.count("loop") >= 2)
        assert [e for e in ev.log if isinstance(e, tuple)][:2] == [("loop", 1), ("loop", 2)]
        assert 0 <= p.time < pass_seconds + 0.001
        # Pass 2 began at twice the pass length of the module's time.
        assert abs((p._raw.media_time / 1e9 - p.time) - 2 * pass_seconds) < 0.002
        if name == "live.webm":
            assert p.duration is None


# However far a seek jumps: a looped file's seek lands within the pass, and
# passes jumped over by the raw module's clock come as one on_loop with the
# count, in one short tick.
def test_loop_far_seek_lands_within_the_pass_and_one_on_loop_per_tick():
    with Player(data("video_only.webm"), sound=False, loop=True) as p:
        ev = Events(p)
        playing(p)
        # A pass is as long as the file's data, known once it is read through.
        assert until(lambda: p._raw.loop_duration > 0)
        length = p._raw.loop_duration
        d = length / 1e9
        p.seek(1e6 + 0.5)
        assert until(lambda: p.state == State.PLAYING and p.frame_time is not None)
        assert 0 <= p.time < d and p.loops == 0
        assert abs(p.frame_time - (1e6 + 0.5) % d) < 0.1
        p._raw.seek(length * 100_000 + length // 2)
        start = time.monotonic()
        assert until(lambda: p.state == State.PLAYING and p.loops > 0)
        assert time.monotonic() - start < 5
        assert [e for e in ev.log if isinstance(e, tuple)] == [("loop", 100_000)]
        assert 0 <= p.time < d


def test_end_on_end_once_and_stays_done():
    with Player(data("video_only.webm"), sound=False) as p:
        ev = Events(p)
        assert until(lambda: p.done)
        frames(120)
        assert ev.count("end") == 1 and ev.log.count(State.DONE) == 1


def test_error_on_error_then_done_then_end_and_commands_raise():
    # A failure is an end like any other: told first, then DONE and on_end.
    with Player(data("trunc_tracks.webm"), sound=False) as p:
        ev = Events(p)
        assert until(lambda: p.done)
        frames(5)
        assert ev.log[-3:] == [("error", "video stream is invalid (could not read metadata)"), State.DONE, "end"]
        assert ev.count("end") == 1
        assert p.error == "video stream is invalid (could not read metadata)"
        with pytest.raises(videoplayer.Error, match="could not read metadata"):
            p.play()
        with pytest.raises(videoplayer.Error, match="could not read metadata"):
            p.video_info


@pytest.mark.parametrize("name, sound", [
    ("matroska_doctype.mkv", True), ("vp9_opus.mkv", True), ("av1_opus.mkv", False)])
def test_matroska_plays_where_its_tracks_do(name, sound):
    with Player(data(name), sound=sound) as p:
        ev = Events(p)
        assert until(lambda: p.done)
        assert p.error is None and ev.count("error") == 0
        assert p.stats().shown == 50
        assert p.video_info.video_codec in ("VP8", "VP9", "AV1")


@pytest.mark.parametrize("name, reason", [
    ("h264_aac.mkv", "video track V_MPEG4/ISO/AVC: video codec is not supported"),
    ("mpeg4_video.webm", "video track V_MPEG4/ISO/ASP: video codec is not supported"),
    ("aac_audio.webm", "audio track A_AAC: audio codec is not supported"),
])
def test_unsupported_codec_named_with_its_codec_id(name, reason):
    with Player(data(name)) as p:
        ev = Events(p)
        assert until(lambda: p.done or ev.count("error"))
        assert [e for e in ev.log if isinstance(e, tuple)] == [("error", reason)]
        assert p.error == reason


def test_not_matroska_either_still_no_ebml_header():
    with pytest.raises(videoplayer.Error, match="is not a WebM file \\(no EBML header\\)"):
        Player(data("not_ebml.bin"))


def test_audio_error_pictures_play_on_to_the_end():
    # Sound the module cannot decode is told once; the pictures still play.
    with Player(data("aac_audio.webm")) as p:
        ev = Events(p)
        assert until(lambda: p.done)
        assert [e for e in ev.log if isinstance(e, tuple)] == [("error", "audio track A_AAC: audio codec is not supported")]
        assert ev.count("end") == 1
        assert p.stats().shown == 50
        p.seek(0.5)  # playback went on, so the commands still work
        assert until(lambda: p.state == State.PLAYING)


def test_handler_that_raises_reaches_the_caller():
    with Player(data("video_only.webm"), sound=False) as p:
        p.on_state = lambda state: 1 / 0
        with pytest.raises(ZeroDivisionError):
            assert until(lambda: False)


# -- the texture -------------------------------------------------------------------

def test_size_change_texture_made_anew_at_each_size():
    with Player(SIZE_CHANGE, sound=False) as p:
        textures = []

        def watch():
            t = p.texture
            if t is not None and (not textures or textures[-1] is not t):
                textures.append(t)
            return p.done
        assert until(watch)
        assert [(t.width, t.height) for t in textures] == [(96, 64), (64, 48)]
        assert p.stats().written == 50


def test_texture_kept_by_the_player_not_the_script():
    import gc
    with Player(data("sample.webm"), sound=False) as p:
        playing(p)
        gc.collect()
        written = p.texture.region_writes
        frames(30)
        assert p.texture.region_writes > written


def test_texture_false_pictures_shown_and_timed_but_written_nowhere():
    # A headless run that looks at no picture; a failure with pictures shown
    # is still not "nothing shown" (the commands keep working).
    with Player(data("aac_audio.webm"), texture=False) as p:
        assert until(lambda: p.done)
        s = p.stats()
        assert s.shown + s.dropped == 50 and s.shown > 0 and s.written == 0
        assert p.texture is None and p.frame_time is None
        assert p._raw.convert_pictures is False  # nor converted
        assert p.error == "audio track A_AAC: audio codec is not supported"
        assert (p.video_info.width, p.video_info.height) == (96, 64)
        p.seek(0.5)
        assert until(lambda: p.state == State.PLAYING)


# -- colour -----------------------------------------------------------------------

COLOUR_CASES = [
    # file, (matrix, range, transfer, primaries, bit_depth) once a picture was converted
    ("colour_vp9_bt709_pc.webm", ("bt709", "full", "bt709", "bt709", 8)),
    ("colour_vp9_12bit_444.webm", ("bt2020nc", "limited", "bt2020-12", "bt2020", 12)),
    ("colour_av1_pq.webm", ("bt2020nc", "limited", "pq", "bt2020", 10)),
    # Untagged: converted as BT.601 limited, which is what it tells.
    ("video_only.webm", ("bt470bg", "limited", None, None, 8)),
]


@pytest.mark.parametrize("name,want", COLOUR_CASES, ids=[c[0] for c in COLOUR_CASES])
def test_colour_video_info_and_stats_name_what_the_pictures_are_converted_as(name, want):
    with Player(data(name), sound=False) as p:
        assert until(lambda: p.done)
        info, stats = p.video_info, p.stats()
        assert (info.matrix, info.range, info.transfer, info.primaries, info.bit_depth) == want
        assert (stats.matrix, stats.range, stats.transfer, stats.primaries, stats.bit_depth) == want


def test_colour_dither_and_premultiplied_reach_the_player_and_are_checked():
    with Player(data("colour_vp9_10bit.webm"), sound=False, dither=False, premultiplied=True) as p:
        assert p._raw.dither is False and p._raw.premultiplied is True
    with Player(data("colour_vp9_10bit.webm"), sound=False) as p:
        assert p._raw.dither is True and p._raw.premultiplied is False
    for bad in ({"dither": "yes"}, {"premultiplied": 2}):
        with pytest.raises(TypeError):
            Player(data("colour_vp9_10bit.webm"), sound=False, **bad)


# -- per-player statistics ------------------------------------------------------

def test_stats_per_player_not_the_engines_totals():
    with Player(data("video_only.webm"), sound=False) as a, Player(data("sample.webm"), sound=False) as b:
        assert until(lambda: a.done and b.done)
        sa, sb = a.stats(), b.stats()
        # Each its own pictures, not the engine's 130. The clock runs far
        # ahead of real time here, so a loaded machine may drop a few.
        assert (sa.shown + sa.dropped, sb.shown + sb.dropped) == (30, 100)
        assert sa.written == sa.shown > 0 and sb.written == sb.shown > 0
        assert sa.initial_buffering >= 0


def test_stats_gap_measured_against_the_sound():
    with Player(data("sample.webm")) as p:
        assert until(lambda: p.done)
        gap = p.stats().largest_gap
        assert gap is not None and gap < 0.1


@pytest.mark.parametrize("sink", ["ovra2", "waveout"])
def test_stats_sound_offset_from_what_the_device_played_of_a_loop(sink):
    # Three passes of a file whose Duration is 8 ms longer than its sound.
    made = (_vp.Ovra2Sink(ovra2.GetDirectSoundPtr(), ovra2.GetStreamPositionPtr(), 7) if sink == "ovra2"
            else _vp.WaveOutAudioSink())
    with Player(data("vp9_opus.webm"), sound=made, loop=True) as p:
        assert until(lambda: p.loops >= 3)
        s = p.stats()
        assert s.sound_offset is not None and abs(s.sound_offset) < 0.05, s
    with Player(data("vp9_opus.webm"), sound=False) as p:
        assert until(lambda: p.done)
        assert p.stats().sound_offset is None


# -- sound channels -------------------------------------------------------------

def test_channels_eight_players_each_own_the_ninth_is_refused_and_close_gives_back():
    players = [Player(data("sample.webm")) for _ in range(videoplayer.CHANNEL_COUNT)]
    try:
        assert sorted(p.channel for p in players) == list(range(videoplayer.CHANNEL_COUNT))
        with pytest.raises(videoplayer.Error, match="all 8 sound channels of the engine mixer are in use"):
            Player(data("sample.webm"))
        assert Player(data("sample.webm"), sound=False).channel is None  # silent ones need none
        freed = players[3].channel
        players[3].close()
        assert freed not in videoplayer.channels_in_use()
        # At once: the old sink is stopped and gone with the player, and the
        # rest of its teardown holds no channel.
        again = Player(data("sample.webm"))
        assert again.channel == freed
        again.close()
        # A player made again holds one channel, however often.
        for _ in range(2 * videoplayer.CHANNEL_COUNT):
            players[0].__init__(data("sample.webm"))
        assert len(videoplayer.channels_in_use()) == videoplayer.CHANNEL_COUNT - 1
    finally:
        for p in players:
            p.close()
    assert not videoplayer.channels_in_use()


# Needs: an Ovra2Sink on a channel another live sink holds raises ValueError.
def test_channels_held_outside_the_package_are_passed_over():
    import _videoplayer
    fn, pos = ovra2.GetDirectSoundPtr(), ovra2.GetStreamPositionPtr()
    free = 5
    held = [_videoplayer.Ovra2Sink(fn, pos, c) for c in range(videoplayer.CHANNEL_COUNT) if c != free]
    try:
        with Player(data("sample.webm")) as p:
            assert p.channel == free
            with pytest.raises(videoplayer.Error, match="sound channels of the engine mixer are in use"):
                Player(data("sample.webm"))
    finally:
        held.clear()


def test_channel_given_back_when_the_player_is_dropped():
    import gc
    p = Player(data("sample.webm"))
    channel = p.channel
    del p
    gc.collect()
    assert channel not in videoplayer.channels_in_use()


# -- release ---------------------------------------------------------------------

@pytest.mark.parametrize("how", ["close", "with", "drop"])
def test_release_engine_instances_and_tracked_bytes_back_to_zero(how):
    import gc
    settle()
    if how == "with":
        with Player(data("sample.webm")) as p:
            playing(p)
    else:
        p = Player(data("sample.webm"))
        playing(p)
        if how == "close":
            p.close()
            p.close()  # twice is fine
    del p
    gc.collect()
    settle()
    videoplayer.tick()
    live = {k: v for k, v in vell.instances().items()
            if k in ("VideoPlayer", "FileStream", "Ovra2Sink", "QuaTextureRes") and v}
    assert not live
    tracked = {tag: usage[1] for tag, usage in vell.memory().items() if usage[1]}
    assert not tracked, tracked


# -- bad input ----------------------------------------------------------------------

@pytest.mark.parametrize("call, error, text", [
    (lambda: Player(5), TypeError, "source must be a path, the file's bytes, a file object or an engine stream, not int"),
    (lambda: Player(None), TypeError, "not NoneType"),
    (lambda: Player(data("sample.webm"), True), TypeError, "positional argument"),
    (lambda: Player(data("sample.webm"), sound="yes"), TypeError, "sound must be True, False or an audio sink"),
    (lambda: Player(data("sample.webm"), loop="yes"), TypeError, "loop must be True or False"),
    (lambda: Player(data("sample.webm"), paused=2), TypeError, "paused must be True or False"),
    (lambda: Player(data("sample.webm"), texture=None), TypeError, "texture must be True or False"),
    (lambda: Player(data("sample.webm"), start="1"), TypeError, "start must be a number of seconds, not str"),
    (lambda: Player(data("sample.webm"), start=-1), ValueError, "start must be a finite number of seconds >= 0"),
    (lambda: Player(data("sample.webm"), start=math.nan), ValueError, "not nan"),
    (lambda: Player(data("sample.webm"), start=math.inf), ValueError, "not inf"),
    (lambda: Player(data("sample.webm"), volume=1.5), ValueError, "volume must be from 0 to 1, not 1.5"),
    (lambda: Player(data("sample.webm"), volume=math.nan), ValueError, "volume must be from 0 to 1"),
    (lambda: Player(data("sample.webm"), rate=0.2), ValueError, "rate must be from 0.25 to 4.0, not 0.2"),
    (lambda: Player(data("sample.webm"), rate=4.5), ValueError, "rate must be from 0.25 to 4.0, not 4.5"),
    (lambda: Player(data("sample.webm"), rate=math.nan), ValueError, "rate must be from 0.25 to 4.0"),
    (lambda: Player(data("sample.webm"), rate=True), TypeError, "rate must be a number from 0.25 to 4.0, not bool"),
    (lambda: Player(data("sample.webm"), volume=None), TypeError, "volume must be a number"),
    (lambda: Player(data("sample.webm"), colour=1), TypeError, "unexpected keyword argument 'colour'"),
    (lambda: Player(data("no_such.webm")), FileNotFoundError, "no such file"),
    (lambda: Player(data("")), IsADirectoryError, "is a directory, not a WebM file"),
    (lambda: Player(data("not_ebml.bin")), videoplayer.Error, "not_ebml.bin is not a WebM file (no EBML header)"),
    (lambda: Player(b""), videoplayer.Error, "the bytes are not a WebM file"),
    (lambda: Player(b"junk" * 100), videoplayer.Error, "the bytes are not a WebM file"),
])
def test_bad_arguments_one_line_standard_error_and_nothing_left(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert text in str(e.value) and "\n" not in str(e.value)
    assert not videoplayer.channels_in_use()


@pytest.mark.parametrize("call, error, text", [
    (lambda p: p.seek("1"), TypeError, "seek time must be a number of seconds, not str"),
    (lambda p: p.seek(-0.5), ValueError, "seek time must be a finite number of seconds >= 0"),
    (lambda p: p.seek(math.nan), ValueError, "not nan"),
    (lambda p: p.seek(True), TypeError, "not bool"),
    (lambda p: setattr(p, "volume", 2), ValueError, "volume must be from 0 to 1"),
    (lambda p: setattr(p, "rate", 0.2), ValueError, "rate must be from 0.25 to 4.0, not 0.2"),
    (lambda p: setattr(p, "rate", 4.5), ValueError, "rate must be from 0.25 to 4.0, not 4.5"),
    (lambda p: setattr(p, "rate", "2"), TypeError, "rate must be a number from 0.25 to 4.0, not str"),
    (lambda p: setattr(p, "on_end", 5), TypeError, "on_end must be a callable or None, not int"),
    (lambda p: setattr(p, "time", 5), AttributeError, ""),
])
def test_bad_call_on_a_live_player(call, error, text):
    with Player(data("sample.webm"), sound=False) as p:
        with pytest.raises(error, match=text):
            call(p)
        assert p.state != State.DONE or p.error is None


# -- speed ---------------------------------------------------------------------

# A change while playing keeps the position and the time runs on at the new
# rate, on the stopwatch without sound (test_audio_sync.py changes it while
# the sinks play).
def test_rate_change_while_playing_keeps_the_position_and_runs_at_the_new_rate():
    with Player(data("sample.webm"), sound=False) as p:
        playing(p)
        frames(30)
        for rate in (2.0, 0.5):
            before = p.time
            p.rate = rate
            assert p.rate == rate
            assert p.time == pytest.approx(before, abs=0.02), "the position is kept"
            frames(30)  # half a second
            assert p.time - before == pytest.approx(0.5 * rate, abs=0.08)
        assert p.frame_time < p.time + 0.041, "the pictures follow"


def test_rate_given_at_creation_and_at_the_limits():
    with Player(data("sample.webm"), sound=False, rate=4.0) as p:
        assert p.rate == 4.0
        playing(p)
        before = p.time
        frames(15)
        assert p.time - before == pytest.approx(1.0, abs=0.08)
        p.rate = 0.25
        assert p.rate == 0.25


def test_raw_rate_value_error_outside_the_range_and_the_value_kept():
    import _videoplayer
    raw = _videoplayer.VideoPlayer(vell.FileStream(data("sample.webm")))
    assert raw.rate == 1.0
    for bad in (0.2, 4.5, math.nan, -1):
        with pytest.raises(ValueError, match="rate must be from 0.25 to 4.0"):
            raw.rate = bad
    with pytest.raises(TypeError):
        raw.rate = True
    raw.rate = 3
    assert raw.rate == 3.0


@pytest.mark.parametrize("what", ["play", "pause", "stop", "seek", "time", "state", "texture",
                                  "video_info", "frame_time", "duration", "buffered", "paused", "done",
                                  "volume", "channel", "loop", "loops", "on_end", "on_state", "playing"])
def test_closed_player_raises_value_error(what):
    p = Player(data("sample.webm"), sound=False)
    p.close()
    with pytest.raises(ValueError, match="the player is closed"):
        attr = getattr(p, what)
        if callable(attr):
            attr(1.0) if what == "seek" else attr()


@pytest.mark.parametrize("what, value", [("volume", 0.5), ("on_end", None), ("on_error", print)])
def test_closed_player_assignment_raises_value_error(what, value):
    p = Player(data("sample.webm"), sound=False)
    p.close()
    with pytest.raises(ValueError, match="the player is closed"):
        setattr(p, what, value)


def test_closed_player_closed_error_and_stats_still_answer():
    p = Player(data("sample.webm"), sound=False)
    assert until(lambda: p.stats().shown > 0)
    shown = p.stats().shown
    p.close()
    assert p.closed and p.error is None
    assert p.stats().shown == shown, "the counts it had at close"
    p.close()


@pytest.mark.parametrize("name, closest", [("on_ended", "on_end"), ("volumne", "volume"), ("on_stat", "on_state"),
                                           ("xyzzy", None)])
def test_unknown_attribute_raises_attribute_error_naming_the_closest(name, closest):
    with Player(data("sample.webm"), sound=False) as p:
        for access in (lambda: setattr(p, name, lambda: None), lambda: getattr(p, name)):
            with pytest.raises(AttributeError) as info:
                access()
            text = str(info.value)
            assert "no attribute %r" % name in text
            if closest:
                assert text.endswith("did you mean %r?" % closest)
            else:
                assert "did you mean" not in text


def without_default_duration(name):
    """The file's bytes with its video track's DefaultDuration (ID 23E383,
    4 bytes) overwritten in place by an EBML Void of the same 8 bytes."""
    raw = open(data(name), "rb").read()
    at = raw.index(b"\x23\xe3\x83\x84")
    return raw[:at] + b"\xec\x86" + bytes(6) + raw[at + 8:]


@pytest.mark.parametrize("source", ["sample.webm", "no DefaultDuration"])
def test_video_info_frame_rate_from_default_duration_or_the_first_timestamps(source):
    src = data(source) if source.endswith(".webm") else without_default_duration("sample.webm")
    with Player(src, sound=False) as p:
        assert until(lambda: p.video_info is not None and p.video_info.frame_rate is not None)
        assert p.video_info.frame_rate == 25.0
