"""Pictures and sound in step at every speed: at each rate from 0.25 to 4,
through both sinks, before and after two seeks, the picture shown at each
tick is within 40 ms (media time; 45 ms above 2, see RATES) of the sound
the device has actually played. The sound is stretched and the clock maps what was played back to
media time, so what a sink's clock is off by in device time counts `rate`
times over here, beside the stretch's own steps and the pictures' 20 ms
step (bench/README.md lists the figures per rate)."""

import os

import pytest

from audio_support import measure_sync

# A measure of real-time behaviour: under a sanitizer (several times slower,
# beside other tests) the decoders fall behind and it measures the machine.
pytestmark = [pytest.mark.usefixtures("no_leaks"),
              pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                 reason="real-time measure; runs in the optimised build")]

# (rate, largest gap allowed in ms). Above 2 the stretch plays its shortest
# pieces and still strays up to 6 ms from its map, and at the start of
# playback the clock's first step is seen up to a tick late (a tick of 5 ms
# is 20 ms of media at 4) while the decoders catch up with the rate: the
# largest gaps measured there are 34-40 ms, all in the first media second.
RATES = [(0.25, 40), (0.5, 40), (1.0, 40), (1.5, 40), (2.0, 40), (3.0, 45), (4.0, 45)]


# Three segments of 3 s of the wall clock (3 s of media at 1 and above, so
# that each holds three beeps), each seek landing just before a beep. The
# span of each tick (the device's count just before and just after it) is
# what the picture is measured against, so a loaded machine delaying a tick
# does not count as a gap.
@pytest.mark.parametrize("kind", ["ovra2", "waveout"])
@pytest.mark.parametrize("rate, bound_ms", RATES)
def test_picture_follows_played_sound_at_every_rate(kind, rate, bound_ms):
    span = 3.0 / max(rate, 1.0)
    gaps, after_last_seek = measure_sync(kind, "sync_48k.webm", seeks=((span, 12.8), (2 * span, 3.8)), rate=rate,
                                         until=3 * span, bracketed=True)
    assert len(gaps) > 150, f"only {len(gaps)} ticks were placed"
    assert after_last_seek > 40, f"only {after_last_seek} ticks after the second seek were placed"
    worst = max(gaps, key=abs)
    assert abs(worst) <= bound_ms * 1_000_000, f"largest gap {worst / 1e6:.1f} ms"
