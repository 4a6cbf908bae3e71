"""A hundred passes of a looped file through each sink, on the manual
clock: the first picture of every pass comes up with the sound of that
pass as the device played it, and the player's own stats() say the same."""
import time

import pytest

import ovra2
import vell
import videoplayer
import waveout
import _videoplayer as _vp
from videoplayer import Player

from videoplayer_support import data, players_leave_nothing, until_due_picture_shown  # noqa: F401

TICK_NS = 4_000_000  # a picture comes up within 4 ms of its time
# The devices count what they played 5 ms at a time: a reading of their
# frames is that much coarse, on top of the tick.
DEVICE_PERIOD = 0.005
PASSES = 100
DEVICE_RATE = 48000
PICTURE_SECONDS = 0.04  # both files: 25 pictures a second, the last at 1.963 or 1.967 s
LAST_PICTURE = 1.963  # the earlier of the two


@pytest.fixture(autouse=True)
def manual_clock():
    vell.set_manual_clock(True)
    ovra2.open_device("null")
    waveout.open_device("null")
    yield
    ovra2.close_device()
    waveout.close_device()


def make_sink(kind):
    if kind == "ovra2":
        return _vp.Ovra2Sink(ovra2.GetDirectSoundPtr(), ovra2.GetStreamPositionPtr(), 6), ovra2
    return _vp.WaveOutAudioSink(), waveout


# Device frames a pass: what ffmpeg decodes from the file at 48 kHz
# (ffmpeg -i FILE -ar 48000 -f s16le -: bytes / 2 / channels); the Durations
# say 2.008 s and 2.003 s.
@pytest.mark.parametrize("kind", ["ovra2", "waveout"])
@pytest.mark.parametrize("name, frames_a_pass", [("vp9_opus.webm", 96000), ("vp9_vorbis.webm", 96479)])
def test_hundred_passes_every_passes_first_picture_with_its_sound(kind, name, frames_a_pass):
    sink, device = make_sink(kind)
    with Player(data(name), sound=sink, loop=True) as p:
        offsets, own = {}, {}
        last = None
        for _ in range(int((PASSES + 2) * 2.1e9 / TICK_NS)):
            until_due_picture_shown(p, PICTURE_SECONDS, LAST_PICTURE, videoplayer.tick)
            vell.advance_clock(TICK_NS)
            videoplayer.tick()
            time.sleep(0.0002)  # the workers and the device run meanwhile
            t = p.frame_time
            if t is None or t == last:
                continue
            last = t
            k = p.loops
            if k not in offsets:
                # The device's frames of the passes before, each as long as
                # the file's sound; what is left is this sound's place in it.
                offsets[k] = t - (device.device_played() - k * frames_a_pass) / DEVICE_RATE
                own[k] = p.stats().sound_offset
            if k > PASSES:
                break
        assert len(offsets) > PASSES, (len(offsets), p.state)
        # From the first loop point on: the very first picture comes up
        # before the first sound reaches the device.
        drift = [abs(offsets[k] - offsets[1]) for k in range(2, PASSES + 1)]
        assert max(drift) <= 0.010 + DEVICE_PERIOD, (offsets[1], offsets[PASSES])
        # The player's own reading: against the device's played counter, which
        # its clock runs up to 20 ms ahead of between periods; steady too.
        assert all(own[k] is not None for k in range(1, PASSES + 1)), own
        assert max(abs(own[k] - own[1]) for k in range(2, PASSES + 1)) <= 0.010 + DEVICE_PERIOD, own
        assert p.stats().rebufferings == 0
