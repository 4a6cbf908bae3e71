"""Drift between the picture shown (and the player's clock) and the sound played, for both sinks and
both source rates, over a 20 s file with three seeks (the run of
tests/python/test_audio_sync.py, with figures). The engine sink is the peer
of the wave-output sink: the ratio compares their largest gaps.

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
