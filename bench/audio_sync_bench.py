"""Drift between the picture shown (and the player's clock) and the sound played, for both sinks and
both source rates, over a 20 s file with three seeks (the run of
tests/python/test_audio_sync.py, with figures). The engine sink is the peer
of the wave-output sink: the ratio compares their largest gaps. Then at
each playback rate from 0.25 to 4 (the run of
tests/python/test_audio_sync_rates.py): the picture's and the clock's gaps
to the sound, each sink's largest against its own at rate 1.

Usage: bench/audio_sync_bench.sh [BUILD]   (BUILD defaults to release)"""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from audio_support import measure_sync  # noqa: E402

results = {}
for fixture in ("sync_48k.webm", "sync_44k_mono.webm"):
    for kind in ("ovra2", "waveout"):
        for what in ("picture", "clock"):
            gaps, _ = measure_sync(kind, fixture, clock=what == "clock")
            ms = [g / 1e6 for g in gaps]
            worst = max(ms, key=abs)
            if what == "picture":
                results[(fixture, kind)] = worst
            print(f"{fixture:20} {kind:8} {what:8}-sound ticks {len(ms):5}  mean {statistics.mean(ms):+6.1f} ms  "
                  f"sd {statistics.pstdev(ms):5.1f} ms  largest {worst:+6.1f} ms")
for fixture in ("sync_48k.webm", "sync_44k_mono.webm"):
    a, b = abs(results[(fixture, "waveout")]), abs(results[(fixture, "ovra2")])
    print(f"{fixture:20} largest gap waveout / ovra2: {a / b if b else float('inf'):.2f}")

RATES = (0.25, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0)
rows = {}
for kind in ("ovra2", "waveout"):
    for rate in RATES:
        span = 3.0 / max(rate, 1.0)
        for what in ("clock", "picture"):
            gaps, _ = measure_sync(kind, "sync_48k.webm", seeks=((span, 12.8), (2 * span, 3.8)), rate=rate,
                                   until=3 * span, bracketed=True, clock=what == "clock")
            ms = [g / 1e6 for g in gaps]
            rows[(kind, rate, what)] = (statistics.mean(ms), min(ms), max(ms), max(ms, key=abs))
for kind in ("ovra2", "waveout"):
    at_one = abs(rows[(kind, 1.0, "picture")][3])
    for rate in RATES:
        c, p = rows[(kind, rate, "clock")], rows[(kind, rate, "picture")]
        print(f"rate {rate:4}  {kind:8} clock-sound mean {c[0]:+6.1f} ms [{c[1]:+6.1f}, {c[2]:+6.1f}]  "
              f"picture-sound mean {p[0]:+6.1f} ms [{p[1]:+6.1f}, {p[2]:+6.1f}]  "
              f"largest {p[3]:+6.1f} ms, {abs(p[3]) / at_one if at_one else float('inf'):.2f}x rate 1")
