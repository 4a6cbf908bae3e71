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
