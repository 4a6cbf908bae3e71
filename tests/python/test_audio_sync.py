"""Pictures and sound in step: over a 20 s file, before and after three
seeks, the picture shown at each tick is within 40 ms of the sound the
device has actually played, for both sinks and for a 48 kHz and a 44.1 kHz
source (bench/audio_sync_bench.py prints the figures)."""

import os

import pytest

from audio_support import measure_sync

# A measure of real-time behaviour: under a sanitizer (several times slower,
# beside other tests) the decoders fall behind and it measures the machine.
pytestmark = [pytest.mark.usefixtures("no_leaks"),
              pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                 reason="real-time measure; runs in the optimised build")]


@pytest.mark.parametrize("kind", ["ovra2", "waveout"])
@pytest.mark.parametrize("fixture", ["sync_48k.webm", "sync_44k_mono.webm"])
def test_picture_follows_played_sound_within_40ms_across_seeks(kind, fixture):
    gaps, after_last_seek = measure_sync(kind, fixture)
    assert len(gaps) > 500, "most ticks were placed"
    assert after_last_seek > 100, "ticks after the third seek were placed"
    worst = max(gaps, key=abs)
    assert abs(worst) <= 40_000_000, f"largest gap {worst / 1e6:.1f} ms"


# At other speeds the sound is stretched and the clock maps what was played
# back to media time; the gap is measured in media time, as at 1 above. The
# seeks come sooner at 2, where the file plays in 10 s. Every rate from 0.25
# to 4: test_audio_sync_rates.py.
@pytest.mark.parametrize("kind", ["ovra2", "waveout"])
@pytest.mark.parametrize("rate, bound_ms", [(0.5, 40), (2.0, 40)])
def test_at_a_rate_picture_follows_played_sound_across_seeks(kind, rate, bound_ms):
    seeks = tuple((wall / max(rate, 1.0), target) for wall, target in ((4.0, 12.3), (8.0, 3.7), (12.0, 15.1)))
    gaps, after_last_seek = measure_sync(kind, "sync_48k.webm", seeks=seeks, rate=rate)
    assert len(gaps) > 500, "most ticks were placed"
    assert after_last_seek > 100, "ticks after the third seek were placed"
    worst = max(gaps, key=abs)
    assert abs(worst) <= bound_ms * 1_000_000, f"largest gap {worst / 1e6:.1f} ms"


# Changed while playing: the position is kept (the media time reads on from
# where it stood) and the pictures stay with the sound at each new rate.
@pytest.mark.parametrize("kind", ["ovra2", "waveout"])
def test_rate_change_while_playing_keeps_the_position_and_the_sync(kind):
    positions = []
    gaps, after_last = measure_sync(kind, "sync_48k.webm", seeks=(),
                                    rate_changes=((3.0, 2.0), (6.0, 0.5), (9.0, 1.0)), positions=positions)
    assert len(positions) == 3
    for before, after in positions:
        assert abs(after - before) <= 20_000_000, f"moved {(after - before) / 1e6:.1f} ms"
    assert after_last > 100, "ticks after the last change were placed"
    worst = max(gaps, key=abs)
    assert abs(worst) <= 40_000_000, f"largest gap {worst / 1e6:.1f} ms"
