"""A looped file on the real clock: does the picture keep to the sound of
its pass, pass after pass? Through one sink on a WAV device, the device's
played frames are read when the first picture of each pass comes up; the
sound's place in its pass is those frames less the passes before, each as
long as the samples the file decodes to. The peer is ffmpeg: its count of
the file's samples, resampled to the device's 48 kHz, against the frames
the device played a pass. Goal: the offset at the last loop point within
10 ms of the first loop point's, and the device's frames a pass equal to
ffmpeg's. The very first picture is not the reference: it comes up the
moment playback starts, before the engine sink's first hand-over has
reached the device, 40 ms earlier against the sound than every later one.

Usage: PYTHONPATH=build/release/python /usr/bin/python3 bench/loop_drift.py
       [--passes N] [--sink ovra2|waveout] FILE...
(the fixtures: tests/data/vp9_opus.webm tests/data/vp9_vorbis.webm; a
hundred passes of a 2 s file take 200 s a run).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import ovra2
import quaxel
import vell
import waveout
import _videoplayer
from _videoplayer import State

DEVICE_RATE = 48000
TICK_S = 0.005


def ffmpeg_frames(path, rate):
    """The frames ffmpeg decodes from `path`'s audio, at `rate` (None: the
    track's own)."""
    command = ["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-ac", "1"]
    if rate:
        command += ["-ar", str(rate)]
    out = subprocess.run(command + ["-f", "s16le", "-"], check=True, capture_output=True).stdout
    return len(out) // 2


def run(path, kind, passes):
    fd, wav = tempfile.mkstemp(prefix="vp-loop-", suffix=".wav")
    os.close(fd)
    module = ovra2 if kind == "ovra2" else waveout
    module.open_device("wav:" + wav)
    sink = (_videoplayer.Ovra2Sink(ovra2.GetDirectSoundPtr(), ovra2.GetStreamPositionPtr(), 0)
            if kind == "ovra2" else _videoplayer.WaveOutAudioSink())
    stream = vell.FileStream(path)
    player = _videoplayer.VideoPlayer(stream, sink, 0, True)
    textures = []  # the player holds its texture weakly

    def make_texture(p, width, height):
        textures[:] = [quaxel.QuaTextureRes(width, height)]
        p.bgra_texture = textures[0]

    player.on_create_textures = make_texture
    per_pass = ffmpeg_frames(path, DEVICE_RATE)
    firsts = []  # (pass, picture ns within its pass, device frames played)
    last = None
    end = time.monotonic() + passes * 3 + 30
    while len(firsts) < passes + 1 and time.monotonic() < end:
        vell.tick()
        t = player.picture_time
        length = player.loop_duration
        if t is not None and t != last and length and player.state == State.PLAYING:
            last = t
            k = t // length
            if not firsts or k > firsts[-1][0]:
                firsts.append((k, t - k * length, module.device_played()))
        time.sleep(TICK_S)
    length = player.loop_duration
    player = sink = stream = None
    for _ in range(200):
        vell.tick()
        time.sleep(0.005)
    module.close_device()
    os.unlink(wav)
    firsts = [f for f in firsts if f[0] > 0]  # from the first loop point on
    if len(firsts) < 2:
        raise SystemExit("%s: fewer than two loop points were seen" % path)

    def offset(entry):
        k, picture, played = entry
        return (picture / 1e9 - (played - k * per_pass) / DEVICE_RATE) * 1000

    if os.environ.get("LOOP_DRIFT_EVERY_PASS"):
        print(" ".join("%+.1f" % offset(f) for f in firsts))
    (k0, _, p0), (kn, _, pn) = firsts[0], firsts[-1]
    device_per_pass = (pn - p0) / (kn - k0)
    drift = offset(firsts[-1]) - offset(firsts[0])
    print("%-16s %-8s loop points %3d  pass %.6f s  device %.1f frames a pass, ffmpeg %d (%+.1f)  "
          "offset pass %d %+.1f ms, pass %d %+.1f ms: drift %+.1f ms"
          % (os.path.basename(path), kind, len(firsts), length / 1e9, device_per_pass, per_pass,
             device_per_pass - per_pass, k0 + 1, offset(firsts[0]), kn + 1, offset(firsts[-1]), drift))
    return abs(drift) <= 10.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--passes", type=int, default=100)
    parser.add_argument("--sink", choices=("ovra2", "waveout"), default="ovra2")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    ok = all([run(path, args.sink, args.passes) for path in args.files])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
