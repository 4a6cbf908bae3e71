"""Random scripts against the script surface, one seed per script.

Each run plays a random sequence of what a game script can do: create
players on the committed fixtures (file and throttled streams, files still
being written, no sink, the wave sink or the engine sink, a sink kept and
handed to the next player or to a second live one), pause, resume, seek
with any integer (far beyond the end of looped files too), re-initialise,
drop, collect, tick, callbacks that raise, tick, seek, create players or
drop them, textures of the right or wrong size kept or dropped, streams
stalled, resumed and failed, allocations refused. The sequence is
fixed by the seed; the worker threads run as they will.

A run fails on a wrong exception (one the call cannot raise for its
arguments), a player left frozen (once every stream flows and every switch
is off: neither DONE nor PLAYING with a moving clock within a bound of
manual clock), or a leak (tracked blocks and instances not back to where
they were after the teardown). A crash ends the process; a hung call is
caught by the caller's watchdog (faulthandler), which prints the seed's
stack.

    PYTHONPATH=build/asan/python LD_PRELOAD=... /usr/bin/python3 tests/python/script_fuzz.py SECONDS [FIRST_SEED]
"""

import gc
import os
import random
import sys
import tempfile
import time

import ovra2
import quaxel
import vell
import waveout
import _videoplayer

State = _videoplayer.State
DATA = os.environ.get("VP_TEST_DATA_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
FILES = ["vp8_vorbis.webm", "sample.webm", "video_only.webm", "audio_only.webm", "surround51.webm",
         "trunc_before_clusters.webm", "trunc_cluster.webm", "live.webm", "two_audio.webm", "vp8_alpha.webm",
         "not_ebml.bin", "opus_audio.webm"]
FRAME_NS = 16666666
STEPS = 120
# The sinks a script may create (VP_SCRIPT_FUZZ_SINKS, comma-separated):
# none, wave (WaveOutAudioSink) and engine (Ovra2Sink), all by default.
SINKS = os.environ.get("VP_SCRIPT_FUZZ_SINKS", "none,wave,engine").split(",")
# Once everything flows again, every player must be DONE or PLAYING with a
# moving clock within this much manual clock: the longest fixture (4 s)
# from its start, a follow-up pause or two, and slack.
SETTLE_FRAMES = 2400
ALLOC_TAGS = ["PcmFrame", "VideoFrame", "VpxDecoder::YuvFrame", "Av1Decoder::YuvFrame", "WebMParser/video frame", "WebMParser/audio frame",
              "VideoPlayer.m_video", "PlayerData", "KivThread::params"]


class Failure(AssertionError):
    pass


def live():
    return ({tag: usage[0] for tag, usage in vell.memory().items() if usage[0]},
            {name: n for name, n in vell.instances().items() if n})


class Run:
    def __init__(self, seed):
        self.seed = seed
        self.rng = random.Random(seed)
        self.players = []     # [player, stream]
        self.streams = []
        self.textures = []
        self.sinks = []
        self.armed = False    # an allocation failure may still come
        self.depth = 0        # inside a callback
        self.log = []
        self.problems = []    # found inside callbacks, whose exceptions the player clears
        self.names = {}       # id(stream) -> file name
        self.described = {}   # id(player) -> what it plays, for the report
        self.growing = []     # [path, content, bytes written]: files still being written

    # -- calls and the exceptions each may raise ------------------------------
    def call(self, what, fn, *allowed):
        self.log.append(what)
        allowed = tuple(allowed) + ((MemoryError,) if self.armed else ())
        try:
            return fn()
        except allowed:
            return None
        except Exception as error:  # noqa: BLE001 - any other is the finding
            raise Failure(f"seed {self.seed}: {what} raised {type(error).__name__}: {error}") from error

    def new_stream(self):
        name = self.rng.choice(FILES)
        if self.rng.random() < 0.08 and len(self.growing) < 2:
            return self.new_growing_stream(name)
        if self.rng.random() < 0.4:
            stream = self.call(f"ThrottledStream({name})",
                               lambda: vell.ThrottledStream(os.path.join(DATA, name), self.rng.choice([20000, 1 << 20])))
        else:
            stream = self.call(f"FileStream({name})", lambda: vell.FileStream(os.path.join(DATA, name)))
        if stream is not None:
            self.streams.append(stream)
            self.names[id(stream)] = name
        return stream

    def new_growing_stream(self, name):
        """A FileStream on a copy of `name` of which only a part is written so far."""
        content = open(os.path.join(DATA, name), "rb").read()
        fd, path = tempfile.mkstemp(prefix="vp-growing-", suffix=".webm")
        written = self.rng.choice([0, 40, len(content) // 5, len(content) // 2])
        os.write(fd, content[:written])
        os.close(fd)
        self.growing.append([path, content, written])
        stream = self.call(f"FileStream(growing {name})", lambda: vell.FileStream(path))
        if stream is not None:
            self.streams.append(stream)
            self.names[id(stream)] = f"growing {name}"
        return stream

    def grow(self, everything=False):
        for entry in self.growing:
            path, content, written = entry
            more = len(content) - written if everything else self.rng.choice([1, 500, 5000, 50000])
            with open(path, "ab") as f:
                f.write(content[written:written + more])
            entry[2] = min(len(content), written + more)

    def new_sink(self):
        if self.sinks and self.rng.random() < 0.25:
            # A sink kept by the script: free after its last player, or still
            # another live player's (refused with ValueError).
            sink = self.rng.choice(self.sinks)
            self.sink_kind = "kept " + type(sink).__name__
            return sink
        kind = self.rng.choice(["none", "none", "wave", "engine"])
        if kind not in SINKS:
            kind = "none"
        if kind == "wave":
            sink = self.call("WaveOutAudioSink()", _videoplayer.WaveOutAudioSink, ValueError)
        elif kind == "engine":
            channel = self.rng.choice([0, 1, 2, 3, 7, 8, -1])
            sink = self.call(f"Ovra2Sink({channel})", lambda: _videoplayer.Ovra2Sink(
                ovra2.GetDirectSoundPtr(), ovra2.GetStreamPositionPtr(), channel), ValueError)
        else:
            sink = None
        if sink is not None:
            self.sinks.append(sink)
        self.sink_kind = kind
        return sink

    def create(self):
        if len(self.players) >= 4:
            return
        stream = self.new_stream() if not self.streams or self.rng.random() < 0.8 else self.rng.choice(self.streams)
        if stream is None:
            return
        sink = self.new_sink()
        track = self.rng.choice([0, 0, 1, 5])
        looped = self.rng.random() < 0.15
        player = self.call("VideoPlayer()", lambda: _videoplayer.VideoPlayer(stream, sink, track, looped), ValueError)
        if player is not None:
            self.attach(player)
            self.players.append([player, stream])
            self.described[id(player)] = f"{self.names.get(id(stream))} on {self.sink_kind}" + (" looped" if looped else "")

    def attach(self, player):
        choice = self.rng.random()
        if choice < 0.3:
            player.on_create_textures = self.on_create_textures
        if self.rng.random() < 0.3:
            player.on_state_change = self.on_state_change
        if self.rng.random() < 0.3:
            player.on_error = self.raising

    # -- callbacks -------------------------------------------------------------
    def raising(self, *args):
        raise KeyError("a callback that raises")

    def on_create_textures(self, player, width, height):
        if self.rng.random() < 0.2:
            raise ValueError("no texture today")
        if not (0 < width <= 16384 and 0 < height <= 16384):
            self.problems.append(f"seed {self.seed}: on_create_textures with {width}x{height}")
            return
        texture = quaxel.QuaTextureRes(width, height) if self.rng.random() < 0.8 else quaxel.QuaTextureRes(8, 8)
        player.bgra_texture = texture
        if self.rng.random() < 0.5:
            self.textures.append(texture)  # kept; otherwise it dies with this frame

    def on_state_change(self, player):
        if self.depth:
            return
        self.depth += 1
        try:
            action = self.rng.random()
            if action < 0.25:
                try:
                    vell.tick()
                except RuntimeError:
                    pass
                else:
                    self.problems.append(f"seed {self.seed}: vell.tick() inside a callback ran a frame")
            elif action < 0.4:
                self.create()
            elif action < 0.5:
                self.seek(player)
            elif action < 0.6 and self.players:
                self.drop()
            elif action < 0.7:
                raise KeyError("a state callback that raises")
        except Failure as failure:
            self.problems.append(str(failure))
        finally:
            self.depth -= 1

    # -- actions ---------------------------------------------------------------
    def pick(self):
        return self.rng.choice(self.players)[0] if self.players else None

    def seek(self, player):
        value = self.rng.choice([0, 1, 10**9, 2 * 10**9 + 3 * 10**6, 4 * 10**9, 10**10, 2**62, 2**63, 2**64 - 1,
                                 -1, 2**64, self.rng.randrange(0, 5 * 10**9), 10**15, 10**18 + 7])
        if 0 <= value < 2**64:
            self.call(f"seek({value})", lambda: player.seek(value))
        else:
            self.call(f"seek({value})", lambda: player.seek(value), OverflowError)

    def drop(self):
        self.players.pop(self.rng.randrange(len(self.players)))

    def reinit(self, player):
        stream = self.new_stream() if self.rng.random() < 0.7 or not self.streams else self.rng.choice(self.streams)
        if stream is None:
            return
        sink = self.new_sink()
        if self.call("__init__()", lambda: player.__init__(stream, sink, 0, self.rng.random() < 0.1) or True,
                     ValueError):
            self.described[id(player)] = f"{self.names.get(id(stream))} on {self.sink_kind} (re-initialised)"
        for entry in self.players:
            if entry[0] is player:
                entry[1] = stream

    def step(self):
        action = self.rng.random()
        player = self.pick()
        if action < 0.12 or player is None:
            self.create()
        elif action < 0.2:
            self.call("pause()", player.pause)
        elif action < 0.28:
            self.call("resume()", player.resume)
        elif action < 0.38:
            self.seek(player)
        elif action < 0.42:
            self.reinit(player)
        elif action < 0.47:
            self.drop()
        elif action < 0.5:
            gc.collect()
        elif action < 0.55:
            texture = self.call("QuaTextureRes()", lambda: quaxel.QuaTextureRes(*self.rng.choice([(96, 64), (64, 48),
                                                                                                  (160, 90), (1, 1)])))
            self.call("bgra_texture", lambda: setattr(player, "bgra_texture", texture))
            if self.rng.random() < 0.5:
                self.textures.append(texture)
        elif action < 0.58:
            self.textures.clear()
        elif action < 0.62:
            throttled = [s for s in self.streams if isinstance(s, vell.ThrottledStream)]
            if throttled:
                self.rng.choice([lambda s: s.stall(), lambda s: s.resume(),
                                 lambda s: s.deliver(self.rng.choice([1, 1000, 100000]))])(self.rng.choice(throttled))
        elif action < 0.64 and self.streams:
            self.rng.choice(self.streams).failing = self.rng.random() < 0.6
        elif action < 0.66:
            self.armed = True
            if self.rng.random() < 0.5:
                vell.fail_nth_allocation(self.rng.randrange(1, 3000))
            else:
                vell.fail_allocations_with_tag(self.rng.choice(ALLOC_TAGS))
        elif action < 0.7:
            vell.clear_allocation_failures()
        elif action < 0.72:
            self.call("clear_textures()", player.clear_textures)
        elif action < 0.74:
            self.call("validate()", player.validate, _videoplayer.VideoPlayerError)
            self.call("get_video_info()", player.get_video_info, _videoplayer.VideoPlayerError)
        elif action < 0.8 and self.growing:
            self.grow()
        for _ in range(self.rng.choice([1, 1, 2, 5, 20])):
            vell.advance_clock(self.rng.choice([0, FRAME_NS, FRAME_NS, 100 * 10**6]))
            vell.tick()
            time.sleep(0.0002)
        if self.problems:
            raise Failure(self.problems[0])

    # -- the checks ------------------------------------------------------------
    def check_nothing_frozen(self):
        vell.clear_allocation_failures()
        self.armed = False
        if self.growing:
            # Written to the end; a reader at the end waits, in real time, for
            # more until the file has stood still for its bound.
            self.grow(everything=True)
            time.sleep(2.2)
        for stream in self.streams:
            stream.failing = False
            if isinstance(stream, vell.ThrottledStream):
                stream.resume()
        players = [entry[0] for entry in self.players]
        for player in players:
            player.on_state_change = None  # no more script between the frames of the check
            player.resume()
        seen = {id(p): [] for p in players}
        for _ in range(SETTLE_FRAMES):
            vell.advance_clock(FRAME_NS)
            vell.tick()
            time.sleep(0.0002)
            moving = True
            for player in players:
                history = seen[id(player)]
                history.append((player.state, player.media_time))
                del history[:-30]
                if player.state in (State.DONE, State.UNINITIALIZED):
                    continue
                if not (player.state == State.PLAYING and len(history) == 30 and history[0][1] != history[-1][1]):
                    moving = False
            if moving:
                return
        frozen = [(self.described.get(id(p)), int(p.state), p.media_time, p.duration)
                  for p in players if p.state not in (State.DONE, State.UNINITIALIZED)]
        raise Failure(f"seed {self.seed}: frozen players (file and sink, state, media time, duration): {frozen}; "
                      f"last calls: {self.log[-12:]}")

    def teardown(self):
        # A dropped player's reader may still wait for bytes: let them all
        # arrive, so that every teardown can finish.
        for stream in self.streams:
            stream.failing = False
            if isinstance(stream, vell.ThrottledStream):
                stream.resume()
                stream.deliver(1 << 30)
        self.players.clear()
        self.textures.clear()
        self.sinks.clear()
        self.streams.clear()
        gc.collect()
        for path, _, _ in self.growing:
            os.unlink(path)  # its stream may still be open in a teardown: the file goes with the last close
        self.growing.clear()
        for _ in range(20000):
            memory = vell.memory()
            if not memory.get("PlayerData", (0, 0, 0))[0] and not memory.get("VideoPlayer.m_video", (0, 0, 0))[0]:
                break
            vell.advance_clock(FRAME_NS)
            vell.tick()
            time.sleep(0.0005)
        for _ in range(3):
            vell.tick()


def run(seed, steps=STEPS):
    """One script; raises Failure with the seed in its text."""
    vell.set_manual_clock(True)
    vell.set_log_echo(False)
    baseline = live()
    state = Run(seed)
    try:
        for _ in range(steps):
            state.step()
        state.check_nothing_frozen()
    finally:
        vell.clear_allocation_failures()
        state.teardown()
        vell.clear_log_lines()
    blocks, instances = live()
    grown = {tag: n for tag, n in blocks.items() if n > baseline[0].get(tag, 0)}
    alive = {name: n for name, n in instances.items() if n > baseline[1].get(name, 0)}
    if grown or alive:
        raise Failure(f"seed {seed}: left after the teardown: blocks {grown}, instances {alive}")


def open_devices():
    ovra2.open_device("null")
    waveout.open_device("null")


def close_devices():
    ovra2.close_device()
    waveout.close_device()


def main():
    import faulthandler
    seconds = float(sys.argv[1])
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    step = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    open_devices()
    end = time.monotonic() + seconds
    runs = 0
    while time.monotonic() < end:
        faulthandler.dump_traceback_later(300, exit=True)  # a call that never returns
        print(f"seed {seed}", flush=True)
        run(seed)
        runs += 1
        seed += step
    faulthandler.cancel_dump_traceback_later()
    close_devices()
    print(f"Done {runs} runs", flush=True)


if __name__ == "__main__":
    main()
