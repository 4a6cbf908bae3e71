"""Shared helpers of the _videoplayer tests: fixtures, ticking, reference pictures."""

import gc
import os

import pytest
import shutil
import subprocess
import tempfile
import time

import vell
import quaxel
import _videoplayer

DATA = os.environ.get("VP_TEST_DATA_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
State = _videoplayer.State
# The converter's reference as a command, built beside the modules:
# build/NAME/python/_videoplayer.so -> build/NAME/tests/python/bgra_reference.
BGRA_REFERENCE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(_videoplayer.__file__))),
                              "tests", "python", "bgra_reference")

# Worker threads (reader, decoder, converter) run on the real clock; while a
# test waits for them it ticks and yields. The bound only keeps a broken
# build from hanging the run; a healthy one needs a small fraction of it.
WAIT_TICKS = 40000


def data(name):
    return os.path.join(DATA, name)


def tick_until(condition, ticks=WAIT_TICKS, advance_ns=0, tick=None):
    """Ticks the engine (`tick` runs one frame, vell.tick by default) until
    condition() holds; False when it never did."""
    tick = tick or vell.tick
    for _ in range(ticks):
        if advance_ns:
            vell.advance_clock(advance_ns)
        tick()
        if condition():
            return True
        time.sleep(0.0002)
    return False


def tick_to_done_in_step(player, picture_ns, step_ns, ticks=WAIT_TICKS):
    """Ticks `player` (with a texture) to DONE, moving the manual clock on by
    `step_ns` only once the picture due is the one in the texture: the
    workers run on the real clock and, on a loaded machine or in a sanitizer
    build, fall behind a clock that moves every tick, so pictures would be
    dropped as late, as they are in a player that cannot keep up. False when
    DONE never came."""
    def caught_up():
        shown = player.picture_time
        return player.state != State.PLAYING or (shown is not None and
                                                 player.media_time <= shown + picture_ns + 1000000)
    for _ in range(ticks):
        if player.state == State.DONE:
            return True
        if not tick_until(caught_up):
            return False
        vell.advance_clock(step_ns)
        vell.tick()
    return player.state == State.DONE


def until_due_picture_shown(player, picture_seconds, last_picture, tick, seconds=5.0):
    """Ticks a package `player` (without moving the clock) until the picture
    due is the one shown (or the last one, at `last_picture` seconds into
    the file or pass), or it is not playing: the workers run on the real
    clock and, on a loaded machine or in a sanitizer build, fall behind an
    engine clock that moves every frame, which would rebuffer a playback
    that keeps up. Bounded by `seconds` of the real clock."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        shown = player.frame_time
        if player.state != State.PLAYING:
            return
        if shown is not None and (player.time <= shown + picture_seconds + 0.001 or
                                  shown >= last_picture - 0.001):
            return
        tick()
        time.sleep(0.0005)


def tick_frames(count, advance_ns=0, tick=None):
    tick = tick or vell.tick
    for _ in range(count):
        if advance_ns:
            vell.advance_clock(advance_ns)
        tick()


class Recorder:
    """Attaches the three callbacks of a player and records their calls."""

    def __init__(self, player, create_textures=True):
        self.states = []
        self.errors = 0
        self.events = []  # states and "error", in the order they came
        self.creates = []
        self.player = player
        player.on_state_change = self.on_state_change
        player.on_error = self.on_error
        if create_textures:
            player.on_create_textures = self.on_create_textures
        self.on_create = None  # optional hook called from on_create_textures

    def on_state_change(self, pl):
        assert pl is self.player
        self.states.append(pl.state)
        self.events.append(pl.state)

    def on_error(self, pl):
        assert pl is self.player
        self.errors += 1
        self.events.append("error")

    def on_create_textures(self, pl, width, height):
        assert pl is self.player
        self.creates.append((width, height))
        if self.on_create:
            self.on_create(pl, width, height)

    def keep_textures(self):
        """Gives the player a texture of each size it asks for and keeps
        them (the player holds its texture weakly); the list of textures."""
        textures = []

        def create(pl, width, height):
            textures.append(quaxel.QuaTextureRes(width, height))
            pl.bgra_texture = textures[-1]
        self.on_create = create
        return textures

    def detach(self):
        self.player.on_state_change = None
        self.player.on_error = None
        self.player.on_create_textures = None
        self.player = None


def pending_teardowns():
    """Dropped players whose teardown has not been reaped yet."""
    return vell.memory().get("PlayerData", (0, 0, 0))[0]


def settle():
    """Lets every dropped player finish its teardown and be reaped."""
    gc.collect()
    if pending_teardowns():
        tick_until(lambda: pending_teardowns() == 0)


def live_tags():
    """Tracked tags that still hold memory."""
    return {tag: usage for tag, usage in vell.memory().items() if usage[1] != 0}


def play_until_playing(path, looped=False):
    vell.set_manual_clock(True)
    stream = vell.FileStream(path)
    player = _videoplayer.VideoPlayer(stream, None, 0, looped)
    assert tick_until(lambda: player.state == State.PLAYING), player.state
    return player, stream


class ReferencePictures:
    """The pictures of a fixture as an independent decoder (vpxdec) gives them,
    converted to BGRA8 by the converter's scalar reference kernels."""

    def __init__(self, name, shift=(1, 1)):
        self.name = name
        self.shift = shift
        self.dir = tempfile.mkdtemp(prefix="vp-reference-")
        raw = "--i420" if shift == (1, 1) else "--rawvideo"
        subprocess.run(["vpxdec", raw, "-o", os.path.join(self.dir, "f-%wx%h-%6.yuv"), data(name)],
                       check=True, capture_output=True)
        self.files = sorted(os.listdir(self.dir))
        self._bgra = {}

    def __len__(self):
        return len(self.files)

    def bgra(self, index):
        if index not in self._bgra:
            file = self.files[index]
            width, height = (int(v) for v in file.split("-")[1].split("x"))
            result = subprocess.run([BGRA_REFERENCE, os.path.join(self.dir, file),
                                     str(width), str(height), str(self.shift[0]), str(self.shift[1])],
                                    check=True, capture_output=True)
            self._bgra[index] = result.stdout
        return self._bgra[index]

    def index_of(self, pixels):
        """The index of the picture equal to `pixels`, or None."""
        for i in range(len(self)):
            if self.bgra(i) == pixels:
                return i
        return None

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(autouse=True)
def players_leave_nothing(request):
    """After each test, once its players are dropped and their teardowns
    reaped on later frames, every tracked tag and class count is back where
    it was, and no player is alive."""
    gc.collect()
    before_blocks = {tag: usage[0] for tag, usage in vell.memory().items()}
    before_instances = vell.instances()
    yield
    request.node.funcargs.clear()
    settle()
    blocks = {tag: usage[0] for tag, usage in vell.memory().items()}
    grown = {tag: (before_blocks.get(tag, 0), n) for tag, n in blocks.items() if n > before_blocks.get(tag, 0)}
    alive = {name: (before_instances.get(name, 0), n) for name, n in vell.instances().items()
             if n > before_instances.get(name, 0)}
    assert not grown, f"tracked blocks left (before, after): {grown}"
    assert not alive, f"instances left (before, after): {alive}"
    assert vell.instances().get("VideoPlayer", 0) == 0
