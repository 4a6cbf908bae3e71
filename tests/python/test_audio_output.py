"""Both sinks end to end: a file plays through the player into a WAV device,
and what the device recorded is measured: pitch per channel, length, level,
gaps and repeated or skipped blocks, the clock after a seek, a loop."""

import numpy as np
import pytest

import vell
from _videoplayer import State

from audio_support import Output, Player, RATE, frequency, heard, silent_runs, splices

SINKS = ["ovra2", "waveout"]
pytestmark = pytest.mark.usefixtures("no_leaks")


def play(kind, name, volume=None):
    out = Output(kind)
    if volume is not None:
        out.sink.volume = volume
    p = Player(name, out.sink)
    p.play_to_end()
    p.drop()
    return heard(out.close())


@pytest.mark.parametrize("kind", SINKS)
@pytest.mark.parametrize("name, left, right, seconds", [
    ("tone_lr.webm", 440, 660, 2.0),       # 48 kHz stereo: channel order
    ("audio_only.webm", 440, 440, 2.0),    # 44.1 kHz mono: both sides, resampled
    ("vp9_vorbis.webm", 330, 495, 2.0),    # 44.1 kHz stereo beside a picture track
    ("vp9_opus.webm", 440, 660, 2.0),      # Opus stereo: pre-skip and end padding trimmed
    ("vp8_opus_mono.webm", 550, 550, 2.0),  # Opus mono, the track saying 24 kHz: played at 48
])
def test_tone_right_pitch_per_channel_right_length_no_gap_no_splice(kind, name, left, right, seconds):
    s = play(kind, name)
    assert abs(len(s) / RATE - seconds) < 0.02, len(s) / RATE
    middle = s[RATE // 10:-RATE // 10]
    assert abs(frequency(middle[:, 0]) - left) < 1.0
    assert abs(frequency(middle[:, 1]) - right) < 1.0
    for c, tone in ((0, left), (1, right)):
        assert silent_runs(middle[:, c]) == [], "a gap in the sound"
        assert splices(middle[:, c], tone) == [], "a block played twice or skipped"


@pytest.mark.parametrize("name", ["surround51.webm", "vp9_opus51.webm"])
def test_surround_mixed_down_from_vorbis_positions(name):
    s = play("ovra2", name)
    middle = s[RATE // 10:-RATE // 10]
    for c, own in ((0, 440), (1, 660)):
        spectrum = np.abs(np.fft.rfft(middle[:, c] * np.hanning(len(middle))))
        bin_hz = RATE / len(middle)
        at = lambda hz: spectrum[int(hz / bin_hz) - 3:int(hz / bin_hz) + 4].max()
        assert at(own) > 100 * at(660 if own == 440 else 440), "the other front channel leaked in"
        # Centre at -3 dB beside a front channel at 0 dB.
        assert 0.6 < at(1000) / at(own) < 0.8


def test_volume_half_halves_the_amplitude():
    full = play("ovra2", "tone_lr.webm")
    half = play("ovra2", "tone_lr.webm", volume=0.5)
    ratio = np.abs(half).max(axis=0) / np.abs(full).max(axis=0)
    assert np.allclose(ratio, 0.5, atol=0.005), ratio


@pytest.mark.parametrize("volume", [float("nan"), 1e30, -3.0])
def test_volume_nan_or_huge_plays_without_harm(volume):
    s = play("ovra2", "tone_lr.webm", volume=volume)
    assert np.isfinite(s).all()
    if volume != volume:
        assert len(s) == 0, "a NaN volume plays as silence"
    else:
        assert np.abs(s).max() <= 1.0, "the mixer clips"


@pytest.mark.parametrize("kind", SINKS)
def test_seek_rebases_the_clock_on_the_target(kind):
    out = Output(kind)
    p = Player("sync_48k.webm", out.sink)
    assert p.run_until(lambda: p.player.media_time > 1_000_000_000, 10)
    p.player.seek(12_000_000_000)
    assert p.run_until(lambda: p.player.state == State.PLAYING, 10)
    assert p.run_until(lambda: p.player.media_time > 12_000_000_000, 5)
    assert p.player.media_time < 12_500_000_000
    before = p.player.media_time
    assert p.run_until(lambda: p.player.media_time > before + 300_000_000, 5), "the clock runs on"
    p.drop()
    out.close()


def heard_looping(kind, name):
    """What the device played of `name` looped for 4.5 s of media time."""
    out = Output(kind)
    p = Player(name, out.sink, looped=True)
    assert p.run_until(lambda: p.player.media_time > 4_500_000_000, 20)
    assert p.player.state != State.DONE
    p.drop()
    s = heard(out.close())
    assert len(s) > 4.4 * RATE
    return s


@pytest.mark.parametrize("kind", SINKS)
def test_loop_plays_on_without_a_gap(kind):
    s = heard_looping(kind, "tone_lr.webm")
    # At each loop point the decoded stream itself has 14.6 ms of
    # near-silence (5 ms at the end of the file's audio, the rest where
    # decoding starts again), the same through both sinks; a sink that lost
    # or waited for a half would add 170 ms.
    for c in (0, 1):
        runs = silent_runs(s[:, c], lengths=True)
        assert len(runs) >= 2, "both loop points are seen"
        assert all(length < 0.02 * RATE for _, length in runs), runs


@pytest.mark.parametrize("kind", SINKS)
def test_loop_opus_tone_joins_without_a_gap_or_a_splice(kind):
    # One second of whole periods, every sample kept on every pass: the
    # loop points cannot be found in what the device played.
    s = heard_looping(kind, "opus_tone_1s.webm")
    for c, tone in ((0, 440), (1, 660)):
        assert silent_runs(s[:, c]) == [], "a gap at a loop point"
        assert splices(s[:, c], tone) == [], "a loop point moved the phase"


# Stretched, the tone keeps its pitch and lasts its length over the rate.
@pytest.mark.parametrize("kind", SINKS)
@pytest.mark.parametrize("rate", [0.5, 2.0])
def test_at_a_rate_tone_keeps_its_pitch_and_lasts_its_length_over_the_rate(kind, rate):
    out = Output(kind)
    p = Player("tone_lr.webm", out.sink)
    p.player.rate = rate
    p.play_to_end()
    p.drop()
    s = heard(out.close())
    assert abs(len(s) / RATE - 2.0 / rate) <= 0.01 * 2.0 / rate, len(s) / RATE
    middle = s[RATE // 10:-RATE // 10]
    assert abs(frequency(middle[:, 0]) - 440) <= 4.4
    assert abs(frequency(middle[:, 1]) - 660) <= 6.6
