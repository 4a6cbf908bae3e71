"""A soak: looped players playing on the real clock through the null sound
devices, sampled for memory: /usr/bin/python3 soak.py SECONDS [PLAYERS]

Every 10 s it samples the process's resident memory and the bytes the
module's tracked allocator holds; at the end it prints both slopes (least
squares over the samples after the first quarter, in KiB per minute) and
exits 3 when a player froze (its time did not move over a sample) or
either slope exceeds 64 KiB a minute."""
import os
import sys
import time

import ovra2
import quaxel
import vell
import waveout
import _videoplayer

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")
FILES = ["sample.webm", "vp8_vorbis.webm", "opus_audio.webm", "vp8_alpha.webm"]
LIMIT_KIB_PER_MIN = 64


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def tracked_bytes():
    return sum(u[1] for u in vell.memory().values())


def slope(samples):
    """Least-squares slope of (seconds, value) pairs, per minute."""
    n = len(samples)
    if n < 2:
        return 0.0
    mx = sum(t for t, _ in samples) / n
    my = sum(v for _, v in samples) / n
    den = sum((t - mx) ** 2 for t, _ in samples)
    return 60 * sum((t - mx) * (v - my) for t, v in samples) / den if den else 0.0


def main(seconds, count):
    ovra2.open_device("null")
    waveout.open_device("null")
    players, keep = [], []
    for i in range(count):
        stream = vell.FileStream(os.path.join(DATA, FILES[i % len(FILES)]))
        if i % 2:
            sink = _videoplayer.Ovra2Sink(ovra2.GetDirectSoundPtr(), ovra2.GetStreamPositionPtr(), i)
        else:
            sink = _videoplayer.WaveOutAudioSink()
        player = _videoplayer.VideoPlayer(stream, sink, 0, True)

        def create(pl, w, h):
            pl.texture = quaxel.Texture(w, h)
            keep.append(pl.texture)
        player.on_create_textures = create
        players.append(player)
        keep.extend([stream, sink])
    start = time.monotonic()
    next_sample, rss, tracked, frozen = start, [], [], 0
    last_times = [None] * count
    while time.monotonic() - start < seconds:
        vell.tick()
        now = time.monotonic()
        if now >= next_sample:
            t = now - start
            rss.append((t, rss_kib()))
            tracked.append((t, tracked_bytes() / 1024))
            for i, p in enumerate(players):
                if last_times[i] is not None and p.media_time == last_times[i]:
                    frozen += 1
                    print(f"player {i} did not move over 10 s: state {p.state}")
                last_times[i] = p.media_time
            next_sample = now + 10
        time.sleep(1 / 60)
    quarter = seconds / 4
    rss_slope = slope([s for s in rss if s[0] >= quarter])
    tracked_slope = slope([s for s in tracked if s[0] >= quarter])
    print(f"soak: {count} looped players for {seconds:.0f} s, {len(rss)} samples; "
          f"RSS {rss[0][1] / 1024:.1f} -> {rss[-1][1] / 1024:.1f} MiB, slope {rss_slope:+.1f} KiB/min; "
          f"tracked {tracked[0][1] / 1024:.1f} -> {tracked[-1][1] / 1024:.1f} MiB, "
          f"slope {tracked_slope:+.1f} KiB/min; frozen samples {frozen}")
    bad = frozen or abs(rss_slope) > LIMIT_KIB_PER_MIN or abs(tracked_slope) > LIMIT_KIB_PER_MIN
    return 3 if bad else 0


if __name__ == "__main__":
    sys.exit(main(float(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 8))
