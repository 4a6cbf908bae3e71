"""Plays one file through _videoplayer on the manual clock with a sink, as a
campaign step: /usr/bin/python3 play_mutant.py FILE none|engine|wave [looped]

Exit 0 when the playback behaved: it reached DONE within the bound (or, when
looped, kept going), raised nothing but the module's own errors at creation,
and left no tracked memory or instance behind once dropped. Exit 3 with a
one-line reason otherwise. A crash or a hang (the caller's timeout) is the
caller's to see."""
import gc
import os
import sys
import time

import ovra2
import quaxel
import vell
import waveout
import _videoplayer

FRAME_NS = 16666666
# Manual-clock frames a playback may take: 60 s of media, twice over.
BOUND_FRAMES = 7200
LOOPED_FRAMES = 600


def live():
    return ({t: u[0] for t, u in vell.memory().items() if u[0]},
            {n: c for n, c in vell.instances().items() if c})


# And at least this long on the real clock: the workers run on it, and on a
# machine busy with other plays they may need longer than the frames take.
LEAST_SECONDS = 30


def tick(frames, until=None):
    start = time.monotonic()
    done = 0
    while done < frames or time.monotonic() - start < LEAST_SECONDS:
        vell.advance_clock(FRAME_NS)
        vell.tick()
        done += 1
        if until and until():
            return True
        time.sleep(0.0001)
        if not until and done >= frames:
            break
    return False


def main(path, sink_kind, looped):
    vell.set_manual_clock(True)
    ovra2.open_device("null")
    waveout.open_device("null")
    before = live()
    textures = []
    try:
        stream = vell.FileStream(path)
    except (OSError, ValueError) as e:
        print(f"stream refused: {e}")
        return 0
    sink = None
    if sink_kind == "engine":
        sink = _videoplayer.Ovra2Sink(ovra2.GetDirectSoundPtr(), ovra2.GetStreamPositionPtr(), 0)
    elif sink_kind == "wave":
        sink = _videoplayer.WaveOutAudioSink()
    try:
        player = _videoplayer.VideoPlayer(stream, sink, 0, looped)
    except (_videoplayer.VideoPlayerError, ValueError, RuntimeError, MemoryError) as e:
        print(f"refused at creation: {type(e).__name__}: {e}")
        player = None
    if player is not None:
        def create(pl, w, h):
            t = quaxel.Texture(w, h)
            textures.append(t)
            pl.texture = t
        player.on_create_textures = create
        done = lambda: player.state == _videoplayer.State.DONE
        if looped:
            tick(LOOPED_FRAMES)
            player.seek(10**12)  # far beyond the end
            tick(LOOPED_FRAMES // 2)
        elif not tick(BOUND_FRAMES, done):
            print(f"FAIL not DONE after {BOUND_FRAMES} frames: state {player.state}, "
                  f"time {player.media_time}")
            return 3
        player.on_create_textures = None
        del player
    del sink, stream, textures
    gc.collect()
    tick(2000, lambda: live() == before)
    gc.collect()
    after = live()
    if after != before:
        print(f"FAIL left behind: {after} (before {before})")
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], len(sys.argv) > 3 and sys.argv[3] == "looped"))
