"""How often the process's threads wake while a player plays and while it is
paused: voluntary context switches (/proc/self/task/*/status), summed over
every thread of the process, per second of a fixed window. A thread that
waits on a signal switches only when something happens; one that sleeps in
a loop switches on every turn, so this counts polling directly.

The peer is the same process with no player: the script's own tick loop
(one engine frame each 16.7 ms) and the sound device's thread. Each row
prints the player's figure, the peer's and the difference, which is what
the player's own threads cost.

Usage: PYTHONPATH=build/release/python /usr/bin/python3 bench/idle_wakeups.py [SECONDS] [FILE]
SECONDS is each window (default 3); FILE a WebM with sound (default the
20 s test fixture tests/data/sample.webm, played looped so it never ends).
"""
import glob
import os
import sys
import time

import ovra2
import vell
import videoplayer
import _videoplayer

FRAME_S = 1 / 60


def switches():
    total = 0
    for status in glob.glob("/proc/self/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def tick_for(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        videoplayer.tick()
        time.sleep(FRAME_S)


def window(seconds):
    """Voluntary switches per second over `seconds` of ticking."""
    before, t0 = switches(), time.monotonic()
    tick_for(seconds)
    return (switches() - before) / (time.monotonic() - t0)


def start(player):
    tick_for(1.0)  # past the initial buffering
    if not player.playing:
        raise SystemExit("the player does not play: %s" % player.state)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "tests", "data",
                                                              "sample.webm")
    if not ovra2.open_device("null"):
        raise SystemExit("cannot open the null sound device")
    tick_for(0.5)
    peer = window(seconds)
    rows = []

    def sinks_case(make_sink, name):
        with videoplayer.Player(path, sound=make_sink(), loop=True) as player:
            start(player)
            rows.append(("playing, %s" % name, window(seconds)))
            player.pause()
            tick_for(0.5)
            rows.append(("paused, %s" % name, window(seconds)))
        tick_for(0.5)  # the teardown

    sinks_case(lambda: False, "no sink")
    sinks_case(lambda: True, "engine sink")
    # A seek the stream refuses (a download that cannot reach the position
    # yet): the reader retries it, and the sink waits on an empty queue.
    stream = vell.FileStream(path)
    with videoplayer.Player(stream, loop=False) as player:
        start(player)
        stream.failing = True
        player.seek(5.0)
        tick_for(0.5)
        rows.append(("seek refused, engine sink", window(seconds)))
        stream.failing = False
    tick_for(0.5)
    # Last: the wave layer keeps its device open once a wave sink used it.
    sinks_case(_videoplayer.WaveOutAudioSink, "wave sink")
    print("voluntary context switches per second, all threads, %.1f s windows" % seconds)
    print("%-28s %10s %10s %10s" % ("", "player", "no player", "player's own"))
    for name, figure in rows:
        print("%-28s %10.0f %10.0f %10.0f" % (name, figure, peer, figure - peer))
    ovra2.close_device()


if __name__ == "__main__":
    main()
