"""Shared by the sound-output tests and the drift benchmark: a player on
either sink playing into a WAV device, the engine's main loop in real time,
and measures of what the device recorded.

The devices pace by the host clock and the sinks' clocks follow them, so
these runs are real-time: the engine's frame loop ticks every few
milliseconds, as an engine would."""

import os
import tempfile
import time

import numpy as np

import ovra2
import quaxel
import vell
import waveout
import _videoplayer

DATA = os.environ.get("VP_TEST_DATA_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
State = _videoplayer.State
RATE = 48000
TICK_S = 0.005


def data(name):
    return os.path.join(DATA, name)


class Output:
    """One sink on its own device: kind 'ovra2' (engine channel 0) or 'waveout'."""

    def __init__(self, kind, device=None, channel=0):
        self.kind = kind
        self.path = None
        if device is None:
            fd, self.path = tempfile.mkstemp(prefix=f"vp-{kind}-", suffix=".wav")
            os.close(fd)
            device = "wavf:" + self.path
        self.module = ovra2 if kind == "ovra2" else waveout
        self.opened = self.module.open_device(device)
        if kind == "ovra2":
            self.sink = _videoplayer.Ovra2Sink(ovra2.GetDirectSoundPtr(), ovra2.GetStreamPositionPtr(), channel)
        else:
            self.sink = _videoplayer.WaveOutAudioSink()

    def played(self):
        """Frames the device has played (the index into the WAV file)."""
        return self.module.device_played()

    def close(self):
        """Closes the device (the WAV file is complete) and gives back the samples."""
        self.sink = None
        self.module.close_device()
        samples = read_wav(self.path) if self.path else None
        if self.path:
            os.unlink(self.path)
        return samples


def read_wav(path):
    """The (frames, 2) float32 samples of a device's WAV file."""
    raw = open(path, "rb").read()
    assert raw[:4] == b"RIFF" and raw[8:12] == b"WAVE"
    assert int.from_bytes(raw[20:22], "little") == 3 and int.from_bytes(raw[22:24], "little") == 2
    assert int.from_bytes(raw[24:28], "little") == RATE
    size = int.from_bytes(raw[40:44], "little")
    return np.frombuffer(raw[44:44 + size], dtype=np.float32).reshape(-1, 2)


class Player:
    def __init__(self, name, sink, looped=False, texture=None):
        self.stream = vell.FileStream(data(name))
        self.player = _videoplayer.VideoPlayer(self.stream, sink, 0, looped)
        self.texture = texture
        if texture is not None:
            self.player.bgra_texture = texture

    def tick(self):
        vell.tick()
        time.sleep(TICK_S)

    def run_until(self, condition, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.tick()
            if condition():
                return True
        return False

    def play_to_end(self, seconds=60):
        assert self.run_until(lambda: self.player.state == State.DONE, seconds), self.player.state

    def drop(self):
        """Lets the player go and ticks until its teardown is reaped."""
        self.player = None
        self.stream = None
        import gc
        gc.collect()
        end = time.monotonic() + 30
        while vell.memory().get("PlayerData", (0, 0, 0))[0] and time.monotonic() < end:
            vell.tick()
            time.sleep(0.001)


def heard(samples, threshold=1e-3):
    """The samples from the first to the last one above `threshold`."""
    loud = np.nonzero(np.abs(samples).max(axis=1) > threshold)[0]
    return samples[loud[0]:loud[-1] + 1] if len(loud) else samples[:0]


def frequency(channel):
    """The strongest frequency of one channel, to 0.1 Hz."""
    n = len(channel)
    spectrum = np.abs(np.fft.rfft(channel * np.hanning(n), n * 8))
    return np.argmax(spectrum) * RATE / (n * 8)


def silent_runs(channel, frames=48, threshold=1e-3, lengths=False):
    """Start frames (or (start, length) pairs) of runs of at least `frames`
    near-silent samples: gaps."""
    quiet = np.abs(channel) < threshold
    edges = np.diff(np.concatenate(([0], quiet.astype(np.int8), [0])))
    starts, ends = np.nonzero(edges == 1)[0], np.nonzero(edges == -1)[0]
    runs = [(int(a), int(b - a)) for a, b in zip(starts, ends) if b - a >= frames]
    return runs if lengths else [a for a, _ in runs]


def splices(channel, tone_hz, tolerance=3.0):
    """Places where a pure tone's rising zero crossings are not one period
    apart: a block played twice or skipped moves the phase there (a repeated
    half of 8,192 frames moves a 440 Hz tone by about 10 samples)."""
    period = RATE / tone_hz
    s = channel
    rising = np.nonzero((s[:-1] < 0) & (s[1:] >= 0))[0]
    # Sub-sample crossing positions.
    exact = rising + s[rising] / (s[rising] - s[rising + 1])
    intervals = np.diff(exact)
    return [int(exact[i]) for i in np.nonzero(np.abs(intervals - period) > tolerance)[0]]


# --- pictures and sound in step -------------------------------------------

def picture_time_ns(texture):
    """The media time of the picture in a sync fixture's texture (see
    tests/data/README.md): two grey levels give the picture number."""
    left = texture.pixel(10, 24)[2]
    right = texture.pixel(50, 24)[2]
    index = round(left / (255 / 219) / 4)
    second = round(right / (255 / 219) / 10)
    return (second * 50 + index) * 20_000_000


def beep_onsets(samples, quiet_frames=int(0.2 * RATE)):
    """Device frames where a beep starts after at least 0.2 s of silence."""
    level = np.abs(samples).max(axis=1)
    loud = np.nonzero(level > 0.05)[0]
    onsets = []
    last = -quiet_frames - 1
    for k in loud:
        if k - last > quiet_frames:
            onsets.append(int(k))
        last = k
    return onsets


def measure_sync(kind, fixture, seeks=((4.0, 12.3), (8.0, 3.7), (12.0, 15.1)), clock=False, rate=1.0,
                 rate_changes=(), positions=None, until=60.0, bracketed=False):
    """Plays a 20 s sync fixture with seeks at (wall second, target second);
    returns the gap in ns, picture minus sound actually played (with `clock`,
    the player's media time minus sound), at every tick that can be placed,
    and the number of such ticks after the last seek (or change). At `rate` a device
    frame plays `rate` frames of media; `rate_changes` (wall second, rate)
    change it while playing, each counting as a seek here, and append the
    media time just before and just after the change to `positions`. The
    play ends at the end of the file or after `until` wall seconds.

    With `bracketed` the sound is what the device played between the reading
    just before the engine's tick and the one just after it (the picture was
    chosen at some moment in between), and a picture inside that span has no
    gap: a tick held up by a loaded machine widens the span instead of
    counting its delay, `rate` times over, as a gap."""
    out = Output(kind)
    texture = quaxel.QuaTextureRes(64, 48)
    p = Player(fixture, out.sink, texture=texture)
    if rate != 1.0:
        p.player.rate = rate
    ticks = []  # (device frame, picture ns, seek count, rate)
    planned = len(seeks) + len(rate_changes)
    seeks = list(seeks)
    rate_changes = list(rate_changes)
    changes = set()  # the counts that are rate changes
    done_seeks = 0
    start = time.monotonic()
    while p.player.state != State.DONE and time.monotonic() - start < until:
        if seeks and time.monotonic() - start >= seeks[0][0] and p.player.state == State.PLAYING:
            p.player.seek(int(seeks.pop(0)[1] * 1e9))
            done_seeks += 1
        if rate_changes and time.monotonic() - start >= rate_changes[0][0] and p.player.state == State.PLAYING:
            before = p.player.media_time
            rate = rate_changes.pop(0)[1]
            p.player.rate = rate
            if positions is not None:
                positions.append((before, p.player.media_time))
            done_seeks += 1
            changes.add(done_seeks)
        played_before = out.played()
        vell.tick()
        if p.player.state == State.PLAYING and texture.region_writes:
            ticks.append((out.played(), p.player.media_time if clock else picture_time_ns(texture), done_seeks, rate,
                          played_before))
        time.sleep(TICK_S)
    p.drop()
    samples = out.close()
    onsets = beep_onsets(samples)
    gaps, after_last = [], 0
    # The last tick before each onset names its whole second (the picture
    # then shown is within a few frames of the beep) and which seek the
    # onset follows. What the device still held when a seek was made plays
    # on for a few milliseconds: an onset that soon after a seek belongs to
    # the position before it. A tick is placed from the latest onset before
    # it, within the second that follows it, with no seek in between.
    seek_frames = [t[0] for prev, t in zip(ticks, ticks[1:]) if t[2] != prev[2]]
    onset_info = []
    for k in onsets:
        before = [t for t in ticks if t[0] <= k]
        if not before:
            continue
        count = before[-1][2]
        if count and k - seek_frames[count - 1] < RATE // 10:
            before = [t for t in before if t[2] == count - 1]
            if not before:
                continue
        # After a rate change the device plays on what it holds at the old
        # rate, up to two engine halves: the new rate's sound is placed from
        # half a second on.
        if count in changes and k - seek_frames[count - 1] < RATE // 2:
            continue
        onset_info.append((k, round(before[-1][1] / 1e9) * 1_000_000_000, before[-1][2]))
    for frame, picture, seek_count, tick_rate, frame_before in ticks:
        before = [o for o in onset_info if o[0] <= frame and frame - o[0] < RATE and o[2] == seek_count]
        if not before:
            continue
        k, second, _ = before[-1]
        sound = second + int((frame - k) * tick_rate * 1_000_000_000) // RATE
        if bracketed:
            earliest = second + int((max(frame_before, k) - k) * tick_rate * 1_000_000_000) // RATE
            sound = min(max(picture, earliest), sound)
        gaps.append(picture - sound)
        if seek_count == planned:
            after_last += 1
    return gaps, after_last
