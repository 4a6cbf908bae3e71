"""The cost of playing faster with the pitch kept: CPU per media second of
a file played with sound (engine sink on the null device, real time) at
rate 1.5, where every sample goes through the time stretch, against the
same file at rate 1.0, where the stretch is bypassed. The peer is rate 1.0
in the same process; the difference is the stretch (and the faster pace of
everything else: pictures and audio decoded 1.5 times as fast).

Usage: bench/speed_bench.sh [BUILD] [RUNS]   (release, 3)"""

import os
import resource
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from audio_support import Output, Player, State  # noqa: E402

MEDIA_S = 12.0  # of the 20 s sync fixture: 64x48 pictures, so the sound path dominates
TICK_S = 0.005


def cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def play(rate: float) -> tuple[float, float]:
    """CPU seconds and wall seconds for MEDIA_S of media at `rate`."""
    out = Output("ovra2", device="null")
    p = Player("sync_48k.webm", out.sink)
    p.player.rate = rate
    while p.player.state != State.PLAYING:
        p.tick()
    c0, w0 = cpu(), time.monotonic()
    while p.player.media_time < MEDIA_S * 1e9 and p.player.state != State.DONE:
        p.tick()
    c1, w1 = cpu(), time.monotonic()
    p.drop()
    out.close()
    return c1 - c0, w1 - w0


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    figures: dict[float, list[float]] = {1.0: [], 1.5: []}
    for _ in range(runs):
        for rate in figures:
            used, wall = play(rate)
            figures[rate].append(used / MEDIA_S)
            print(f"rate {rate:.1f}: {used:.3f} CPU s for {MEDIA_S:.0f} media s in {wall:.2f} s "
                  f"({used / MEDIA_S * 1000:.1f} CPU ms per media s)")
    base, fast = statistics.median(figures[1.0]), statistics.median(figures[1.5])
    print(f"median CPU ms per media s: rate 1.0 {base * 1000:.1f}, rate 1.5 {fast * 1000:.1f}; "
          f"ratio 1.5 / 1.0 {fast / base:.2f}")


main()
