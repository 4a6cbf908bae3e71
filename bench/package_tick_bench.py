"""The script thread's cost of an engine frame through the videoplayer
package, against the raw _videoplayer surface on the same file in the same
process. Each frame writes a 1080p picture into the texture; the package's
frame is videoplayer.tick() (the engine frame plus its events) and a read of
the picture's time, the raw one vell.tick() and a read of media_time, as a
script of either kind does. Runs alternate, each kind first in turn, and
medians are compared. Goal: at most 1.05x.

Usage: PYTHONPATH=build/release/python /usr/bin/python3 bench/package_tick_bench.py [RUNS]
The media (3 s of 1080p30 VP9 with Vorbis) is made by ffmpeg in a temporary
folder, with the settings of tests/data/make_bench_media.sh.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import quaxel
import vell
import videoplayer
import _videoplayer

PICTURE_NS = 33366667  # 30 fps: one picture due per engine frame
OWN = []  # ns of the package's own work per frame


def make_media(folder):
    path = os.path.join(folder, "bench_1080p_vp9.webm")
    subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=3",
                    "-f", "lavfi", "-i", "sine=f=440:r=48000:d=3",
                    "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1",
                    "-tile-columns", "2", "-threads", str(os.cpu_count() or 1), "-b:v", "4M", "-g", "60",
                    "-c:a", "libvorbis", "-q:a", "3", "-f", "webm", path], check=True)
    return path


def wait_for(condition, tick, limit_s=30.0):
    end = time.monotonic() + limit_s
    while not condition():
        if time.monotonic() > end:
            raise SystemExit("the player never got there")
        tick()
        time.sleep(0.001)


def settle():
    """Lets dropped players finish their teardown, so runs do not overlap."""
    end = time.monotonic() + 10
    while vell.instances().get("VideoPlayer", 0) or vell.instances().get("FileStream", 0):
        if time.monotonic() > end:
            break
        vell.tick()
        time.sleep(0.002)


def measure(frame, written, playing):
    """Nanoseconds of the frames that wrote a picture."""
    costs = []
    while playing() and len(costs) < 80:
        time.sleep(0.03)  # the decoder puts the next picture in the queue meanwhile
        before = written()
        t0 = time.perf_counter_ns()
        frame()
        t1 = time.perf_counter_ns()
        if written() > before:
            costs.append(t1 - t0)
        vell.advance_clock(PICTURE_NS)
    return costs


def raw_run(path):
    stream = vell.FileStream(path)
    player = _videoplayer.VideoPlayer(stream)
    textures = []

    def create(pl, w, h):
        textures[:] = [quaxel.QuaTextureRes(w, h)]
        pl.bgra_texture = textures[0]
    player.on_create_textures = create
    wait_for(lambda: player.state == _videoplayer.State.PLAYING and textures, vell.tick)

    def frame():
        vell.tick()
        player.media_time

    costs = measure(frame, lambda: textures[0].region_writes,
                    lambda: player.state == _videoplayer.State.PLAYING)
    player.on_create_textures = None
    return costs


def raw_run_settled(path):
    costs = raw_run(path)  # its player, stream and texture are gone with its frame
    settle()
    return costs


def package_run(path):
    player = videoplayer.Player(path, sound=False)
    wait_for(lambda: player.state == videoplayer.State.PLAYING and player.texture is not None, videoplayer.tick)

    def frame():
        vell.tick()  # videoplayer.tick() is these two calls; timed apart here
        t = time.perf_counter_ns()
        videoplayer.dispatch_events()
        player.frame_time
        OWN.append(time.perf_counter_ns() - t)

    costs = measure(frame, lambda: player.texture.region_writes, lambda: player.state == videoplayer.State.PLAYING)
    player.close()
    settle()
    return costs


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    folder = tempfile.mkdtemp(prefix="vp-package-bench-")
    try:
        path = make_media(folder)
        vell.set_manual_clock(True)
        vell.set_log_echo(False)
        raw, package = [], []
        for i in range(runs):
            # Alternating which goes first, so that neither always runs on
            # caches or clocks the other left behind.
            if i % 2:
                package += package_run(path)
                raw += raw_run_settled(path)
            else:
                raw += raw_run_settled(path)
                package += package_run(path)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    r, p = statistics.median(raw), statistics.median(package)
    print("per-tick cost with a 1080p upload, median of %d / %d ticks over %d runs each:" % (len(raw), len(package),
                                                                                              runs))
    print("  raw _videoplayer (vell.tick, media_time):          %8.1f us" % (r / 1e3))
    print("  videoplayer package (videoplayer.tick, frame_time): %8.1f us" % (p / 1e3))
    print("  ratio package / raw: %.3fx (goal <= 1.05x)" % (p / r))
    print("  of which the package's own part (events, frame_time): %.1f us" % (statistics.median(OWN) / 1e3))


if __name__ == "__main__":
    main()
