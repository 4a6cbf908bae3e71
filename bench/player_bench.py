"""The script thread's cost of a player, beside named peers in the same run.

1. A tick that writes a 1080p picture (8 MB of BGRA8) into the texture,
   against one memcpy of the same 8 MB (ctypes.memmove between two buffers
   already touched) measured right after it. Goal: at most 1.2x.
2. Dropping a playing player (the script thread's part of its teardown),
   against the teardown itself on its own thread (the "VideoPlayer/destructorTime"
   statistic per player). Goal: under 0.1 ms.

Usage: PYTHONPATH=build/release/python /usr/bin/python3 bench/player_bench.py MEDIA_DIR
(bench/player_bench.sh makes the media and builds the modules first).
"""

import ctypes
import os
import resource
import statistics
import sys
import time

import vell
import quaxel
import _videoplayer

PICTURE_NS = 33366667  # 30 fps


def wait_for(condition, limit_s=30.0):
    end = time.monotonic() + limit_s
    while not condition():
        if time.monotonic() > end:
            raise SystemExit("the player never got there")
        vell.tick()
        time.sleep(0.001)


def upload_ticks(path, pictures=90):
    vell.set_manual_clock(True)
    stream = vell.FileStream(path)
    player = _videoplayer.VideoPlayer(stream)
    wait_for(lambda: player.state == _videoplayer.State.PLAYING)
    info = player.get_video_info()
    texture = quaxel.QuaTextureRes(info["width"], info["height"])
    player.bgra_texture = texture
    size = info["width"] * info["height"] * 4
    src, dst = bytearray(b"\x01" * size), bytearray(size)
    src_p = (ctypes.c_char * size).from_buffer(src)
    dst_p = (ctypes.c_char * size).from_buffer(dst)
    ctypes.memmove(dst_p, src_p, size)
    upload, plain, memcpy = [], [], []
    while len(upload) < pictures and player.state == _videoplayer.State.PLAYING:
        time.sleep(0.03)  # lets the decoder put the next picture in the queue
        writes = texture.region_writes
        t0 = time.perf_counter_ns()
        vell.tick()
        t1 = time.perf_counter_ns()
        ctypes.memmove(dst_p, src_p, size)
        t2 = time.perf_counter_ns()
        (upload if texture.region_writes > writes else plain).append(t1 - t0)
        memcpy.append(t2 - t1)
        vell.advance_clock(PICTURE_NS)
    del player
    wait_for(lambda: vell.memory().get("PlayerData", (0,))[0] == 0)
    vell.set_manual_clock(False)
    return size, upload, plain, memcpy


def drop_times(path, players=16):
    vell.set_manual_clock(False)
    before = vell.statistics().get("VideoPlayer/destructorTime", 0)
    live = [_videoplayer.VideoPlayer(vell.FileStream(path)) for _ in range(players)]
    wait_for(lambda: all(p.state == _videoplayer.State.PLAYING for p in live))
    drops, preempted, waited = [], [], []
    while live:
        start = resource.getrusage(resource.RUSAGE_THREAD)
        t0 = time.perf_counter_ns()
        live.pop()
        drops.append(time.perf_counter_ns() - t0)
        after = resource.getrusage(resource.RUSAGE_THREAD)
        preempted.append(after.ru_nivcsw != start.ru_nivcsw)
        waited.append(after.ru_nvcsw != start.ru_nvcsw)
    wait_for(lambda: vell.memory().get("PlayerData", (0,))[0] == 0)
    teardown_us = (vell.statistics()["VideoPlayer/destructorTime"] - before) / players
    return drops, preempted, waited, teardown_us


def main():
    media = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "bench-media")
    big = os.path.join(media, "bench_1080p_vp9.webm")
    size, upload, plain, memcpy = upload_ticks(big)
    up, cp = statistics.median(upload), statistics.median(memcpy)
    print(f"tick with a {size / 1e6:.1f} MB picture upload: median {up / 1e3:.0f} us over {len(upload)} ticks"
          f" (ticks without a new picture: {statistics.median(plain) / 1e3 if plain else 0:.0f} us)")
    print(f"peer memcpy of the same {size / 1e6:.1f} MB: median {cp / 1e3:.0f} us")
    print(f"ratio upload tick / memcpy: {up / cp:.2f} (goal <= 1.2)")
    drops, preempted, waited, teardown_us = drop_times(os.path.join(media, "bench_720p_vp8.webm"))
    d = statistics.median(drops)
    print(f"dropping a playing player on the script thread: median {d / 1e3:.1f} us, max {max(drops) / 1e3:.1f} us"
          f" over {len(drops)} (goal < 100 us)")
    # With 16 players decoding, the cores are overloaded: the kernel may end
    # the script thread's time slice during a drop (an involuntary switch),
    # which then lasts as long as the other threads' turns.
    kept = [t for t, p in zip(drops, preempted) if not p]
    if len(kept) < len(drops):
        print(f"  of which {len(drops) - len(kept)} preempted by the scheduler"
              f" ({', '.join(f'{t / 1e3:.0f}' for t, p in zip(drops, preempted) if p)} us);"
              f" max of the others {max(kept) / 1e3 if kept else 0:.1f} us")
    # A drop that blocked (a voluntary switch) waited for a lock that another
    # thread held: the script thread's own cost, not the scheduler's.
    blocked = [t for t, w in zip(drops, waited) if w]
    if blocked:
        print(f"  {len(blocked)} blocked on a lock ({', '.join(f'{t / 1e3:.0f}' for t in blocked)} us)")
    print(f"peer: its teardown on the teardown thread: mean {teardown_us:.0f} us;"
          f" ratio script thread / teardown: {d / 1e3 / teardown_us:.4f}")


if __name__ == "__main__":
    main()
