"""Subtitles through the package: the WebVTT reader, the tracks a player
offers (an external .vtt first, then the file's own), and the cue showing at
every time of a playback, across seeks, pauses and loops."""
from __future__ import annotations

import logging
import os
from collections.abc import Callable

import pytest

import ovra2
import vell
import videoplayer
from videoplayer import Cue, Player, State, SubtitleTrack, parse_webvtt

from videoplayer_support import WAIT_TICKS, data, players_leave_nothing, tick_until  # noqa: F401

FRAME_NS = 16666667
EN = [(0.5, 1.5, "<i>One</i>"), (1.8, 2.6, "Two &amp; two"), (3.0, 4.2, "Three\n<b>lines</b>"),
      (4.5, 5.5, "Four")]
FR = [(0.5, 1.5, "<i>Un</i>"), (1.8, 2.6, "Deux &amp; deux"), (3.0, 4.2, "Trois\n<b>lines</b>"),
      (4.5, 5.5, "Quatre")]
PLAIN = [(1.0, 2.0, "plain one"), (3.0, 3.5, "plain two")]


# The clock moves only when a test moves it; the mixer plays into the null device.
pytestmark = pytest.mark.usefixtures("mixer_on_manual_clock")


def until(condition: Callable[[], bool]) -> bool:
    return tick_until(condition, WAIT_TICKS, FRAME_NS, tick=videoplayer.tick)


def expected(cues: list[tuple[float, float, str]], t: float) -> str | None | bool:
    """The text showing at `t`; False within 30 ms of a cue's edge, where a
    frame's rounding may go either way."""
    for start, end, _ in cues:
        if abs(t - start) < 0.03 or abs(t - end) < 0.03:
            return False
    for start, end, text in cues:
        if start <= t < end:
            return text
    return None


def check_span(p: Player, cues: list[tuple[float, float, str]], until_time: float) -> int:
    """Plays to `until_time` (or the end), checking the cue at every frame;
    the number of frames checked."""
    checked = 0
    while p.time < until_time and not p.done:
        # The workers run on the real clock: the reader is let ahead of the
        # engine's, as it is in real time (a reader behind the picture has not
        # read the cue yet either).
        ahead = min(p.time + 0.5, (p.duration or 0) - 0.1)
        assert tick_until(lambda: p.buffered >= ahead or p.done, WAIT_TICKS, 0, tick=videoplayer.tick)
        videoplayer.tick()
        vell.advance_clock(FRAME_NS)
        want = expected(cues, p.time)
        if want is not False:
            cue = p.subtitle
            assert (cue.text if cue else None) == want, "at %.3f s" % p.time
            checked += 1
    return checked


# -- the WebVTT reader ---------------------------------------------------------

VTT = ("\ufeffWEBVTT - a header\nKind: captions\n\nSTYLE\n::cue { color: yellow }\n\n"
       "NOTE a comment\nover two lines\n\n"
       "id-1\n00:01.000 --> 00:02.500 align:start\tline:0\n<v Bob>Hi</v>\n\n"
       "01:00:00.000 --> 01:00:01.000\r\nan hour in\r\n\r\n"
       "00:03.000 --> 00:04.000\nno blank line before the next\n00:05.000 --> 00:06.000\nnext\n\n"
       "stray text block\n\n"
       "00:07.000 --> 00:08.000\n\n")


def test_parse_web_vtt_cues_as_written() -> None:
    assert parse_webvtt(VTT) == [
        Cue(start=1.0, end=2.5, text="<v Bob>Hi</v>", settings="align:start\tline:0", identifier="id-1"),
        Cue(start=3600.0, end=3601.0, text="an hour in", settings="", identifier=""),
        Cue(start=3.0, end=4.0, text="no blank line before the next", settings="", identifier=""),
        Cue(start=5.0, end=6.0, text="next", settings="", identifier=""),
        Cue(start=7.0, end=8.0, text="", settings="", identifier=""),
    ]


@pytest.mark.parametrize("timing, why", [
    ("one --> 00:02.000", "start time"),
    ("00:01.00 --> 00:02.000", "start time"),
    ("00:01.000 --> 00:02", "end time"),
    ("0:01.000 --> 00:02.000", "start time"),            # minutes need two digits
    ("00:60.000 --> 00:61.000", "start time"),           # seconds below 60
    ("00:00:01.000 --> 00:00:02.000x", "settings"),
    ("٠٠:٠١.٠٠٠ --> 00:02.000", "start time"),          # digits are ASCII
])
def test_parse_web_vtt_malformed_cue_skipped_with_one_log_line(timing: str, why: str,
                                                       caplog: pytest.LogCaptureFixture) -> None:
    text = "WEBVTT\n\n00:00.000 --> 00:00.500\nbefore\n\n%s\nbad\n\n00:03.000 --> 00:04.000\nafter\n" % timing
    with caplog.at_level(logging.WARNING, logger="videoplayer"):
        cues = parse_webvtt(text, "t.vtt")
    assert [c.text for c in cues] == ["before", "after"]
    assert len(caplog.records) == 1
    assert "t.vtt: the cue at line 6 is skipped" in caplog.records[0].getMessage()
    assert why in caplog.records[0].getMessage()


@pytest.mark.parametrize("text", ["", "WEBVT", "WEBVTTX\n", "webvtt\n", "1\n00:01.000 --> 00:02.000\nx\n"])
def test_parse_web_vtt_no_signature_is_error(text: str) -> None:
    with pytest.raises(videoplayer.Error, match="is not WebVTT"):
        parse_webvtt(text)


# -- tracks ------------------------------------------------------------------------

def test_tracks_external_first_then_the_files_own() -> None:
    with Player(data("subtitles.webm"), sound=False, subtitles=data("subtitles.en.vtt")) as p:
        assert until(lambda: len(p.subtitle_tracks) == 3)
        assert p.subtitle_tracks == (
            SubtitleTrack(index=0, codec="WebVTT", language="en", name="subtitles.en.vtt"),
            SubtitleTrack(index=1, codec="WebVTT", language="eng", name="English"),
            SubtitleTrack(index=2, codec="WebVTT", language="fre", name="Français"))
        assert p.subtitle_track == 0
    with Player(data("subtitles_mkv.webm"), sound=False) as p:
        assert until(lambda: len(p.subtitle_tracks) == 2)
        assert [(t.codec, t.language, t.name) for t in p.subtitle_tracks] == [
            ("WebVTT", "eng", "English"), ("text", "ger", "Plain")]


def test_tracks_bad_index_or_type_or_file() -> None:
    with Player(data("subtitles.webm"), sound=False) as p:
        assert until(lambda: len(p.subtitle_tracks) == 2)
        with pytest.raises(ValueError, match="subtitle track 2 does not exist: there are 2"):
            p.subtitle_track = 2
        with pytest.raises(ValueError, match=">= 0"):
            p.subtitle_track = -1
        with pytest.raises(TypeError):
            p.subtitle_track = "1"  # type: ignore[assignment]
        p.subtitle_track = None
        assert p.subtitle_track is None and p.subtitle is None
    with Player(data("video_only.webm"), sound=False, subtitles=data("subtitles.en.vtt")) as p:
        assert until(lambda: p.state == State.PLAYING)
        with pytest.raises(ValueError, match="subtitle track 1 does not exist: there is 1"):
            p.subtitle_track = 1
    with pytest.raises(ValueError, match=">= 0"):
        Player(data("video_only.webm"), sound=False, subtitle_track=-1)
    with pytest.raises(FileNotFoundError):
        Player(data("subtitles.webm"), sound=False, subtitles=data("missing.vtt"))
    with pytest.raises(videoplayer.Error, match="not WebVTT"):
        Player(data("subtitles.webm"), sound=False, subtitles=data("sample.webm"))
    with pytest.raises(TypeError):
        Player(data("subtitles.webm"), sound=False, subtitles=5)  # type: ignore[arg-type]


def test_tracks_language_from_the_file_name(tmp_path: os.PathLike[str]) -> None:
    for name, language in [("intro.fr.vtt", "fr"), ("intro.pt-BR.vtt", "pt-BR"), ("intro.vtt", ""),
                           ("intro.final.vtt", "")]:
        path = os.path.join(tmp_path, name)
        with open(path, "w") as f:
            f.write("WEBVTT\n")
        with Player(data("video_only.webm"), sound=False, subtitles=path) as p:
            assert p.subtitle_tracks[0].language == language, name


# -- the cue at each time ------------------------------------------------------------

@pytest.mark.parametrize("file, track, cues", [
    ("subtitles.webm", 0, EN),
    ("subtitles.webm", 1, FR),
    ("subtitles_mkv.webm", 0, EN),
    ("subtitles_mkv.webm", 1, PLAIN),
    ("subtitles_mkv.webm", "external", EN),
])
def test_cue_right_at_every_time_across_seeks_and_pauses(file: str, track: int | str,
                                                  cues: list[tuple[float, float, str]]) -> None:
    extra = {"subtitles": data("subtitles.en.vtt"), "subtitle_track": 0} if track == "external" else {
        "subtitle_track": track}
    with Player(data(file), sound=False, **extra) as p:  # type: ignore[arg-type]
        assert until(lambda: p.state == State.PLAYING)
        assert check_span(p, cues, 3.3) > 100
        p.pause()
        for _ in range(30):
            videoplayer.tick()
            vell.advance_clock(FRAME_NS)
        want = expected(cues, p.time)
        assert (p.subtitle.text if p.subtitle else None) == want  # paused: still the cue of that time
        p.play()
        for target in (0.9, 4.6, 2.0):  # back, forward, back
            p.seek(target)
            assert until(lambda: p.state == State.PLAYING and p.frame_time is not None
                         and abs(p.time - target) < 0.2)
            assert check_span(p, cues, target + 0.8) > 20


def test_cue_carries_settings_and_identifier() -> None:
    with Player(data("subtitles_mkv.webm"), sound=False, start=0.9) as p:
        assert until(lambda: p.state == State.PLAYING and p.subtitle is not None)
        cue = p.subtitle
        assert cue == Cue(start=0.5, end=1.5, text="<i>One</i>", settings="align:start line:10%",
                          identifier="intro")


def test_loop_cues_again_in_every_pass() -> None:
    with Player(data("subtitles.webm"), sound=False, loop=True) as p:
        told: list[tuple[int, str | None]] = []
        p.on_subtitle = lambda text: told.append((p.loops, text))
        assert until(lambda: p.loops == 2)
        texts = [text for _, text in told]
        one_pass = ["<i>One</i>", None, "Two &amp; two", None, "Three\n<b>lines</b>", None, "Four", None]
        assert texts[:16] == one_pass * 2
        assert [n for n, text in told[8:16]] == [1] * 8


def test_on_subtitle_once_per_change_until_unset() -> None:
    with Player(data("subtitles.webm"), sound=False) as p:
        told: list[str | None] = []
        p.on_subtitle = told.append
        assert until(lambda: p.time > 2.0)
        assert told == ["<i>One</i>", None, "Two &amp; two"]
        p.on_subtitle = None
        assert until(lambda: p.done)
        assert told == ["<i>One</i>", None, "Two &amp; two"]


def test_malformed_cue_in_the_file_skipped_plays_on() -> None:
    raw = open(data("subtitles.webm"), "rb").read()
    at = raw.index(b"Two &amp; two")
    broken = raw[:at + 3] + b"\xff" + raw[at + 4:]
    with Player(broken, sound=False) as p:
        told: list[str | None] = []
        p.on_subtitle = told.append
        assert until(lambda: p.done)
        assert told == ["<i>One</i>", None, "Three\n<b>lines</b>", None, "Four", None]
        assert p.error is None


def test_close_lets_go_of_the_playback_while_the_player_object_lives() -> None:
    p = Player(data("subtitles.webm"), sound=False, subtitles=data("subtitles.en.vtt"))
    assert until(lambda: p.state == State.PLAYING)
    p.close()
    assert until(lambda: vell.instances().get("VideoPlayer", 0) == 0)
    with pytest.raises(ValueError, match="closed"):
        p.subtitle
    del p
