"""A device that refuses to open or fails while playing: the player still
reaches DONE at the pace of the audio, the failure is logged, and nothing
is left behind."""

import time

import pytest

import ovra2
import vell
import waveout
from _videoplayer import State

from audio_support import Output, Player

pytestmark = pytest.mark.usefixtures("no_leaks")

LOG = {
    "ovra2": ("ovra2", "ovra2: "),
    "waveout": ("_videoplayer", "WaveOutAudioSink: the wave output device cannot be opened or has failed"),
}


@pytest.fixture(autouse=True)
def no_fault():
    vell.set_log_echo(False)
    yield
    ovra2.set_device_fault("none")
    vell.set_log_echo(True)


@pytest.mark.parametrize("kind", ["ovra2", "waveout"])
@pytest.mark.parametrize("fault, frames", [("refuse", 0), ("fail_after", 24000)])
def test_BrokenDevice_PlayerReachesDoneAtAudioPaceAndLogs(kind, fault, frames):
    vell.clear_log_lines()
    ovra2.set_device_fault(fault, frames)  # one switch for every device
    out = Output(kind, device="null")
    assert out.opened == (fault != "refuse")
    start = time.monotonic()
    p = Player("vp8_vorbis.webm", out.sink)
    p.play_to_end(seconds=30)
    assert time.monotonic() - start > 1.8, "the clock kept the audio's pace"
    assert p.player.media_time >= 2_000_000_000
    p.drop()
    out.close()
    module, text = LOG[kind]
    lines = [l for l in vell.log_lines() if l[0] == module and l[3].startswith(text)]
    assert len(lines) >= 1, vell.log_lines()
    if kind == "waveout":
        assert len(lines) == 1, "logged once"
