"""The sound device and what each player is given: the engine mixer (the
package picks a channel per player), the wave output, or nothing."""
from __future__ import annotations

import struct

from videoplayer.play.options import UserError

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    from types import ModuleType


class Audio:
    """The sound device the players share and the sink each is given."""

    layer: ModuleType | None

    def __init__(self, vp: ModuleType, kind: str, volume: float | None, wav: str | None) -> None:
        self.kind = kind
        self.volume = volume
        self.wav = wav
        self.vp = vp
        self.device: str | None = None
        self.closed = False
        if kind == "none":
            return
        cls = "Ovra2Sink" if kind == "ovra2" else "WaveOutAudioSink"
        try:
            self.layer = __import__(kind)
        except ImportError:
            self.layer = None
        if self.layer is None or not hasattr(vp, cls):
            raise UserError("the %s sink is not built here; play with --sink none" % kind)
        device_name = "wav:" + wav if wav else "auto"
        try:
            opened = self.layer.open_device(device_name)
        except (OSError, ValueError) as e:
            raise UserError("cannot open the sound device %s: %s" % (device_name, e))
        if wav and not opened:
            raise UserError("cannot write %s" % wav)
        self.device = self.layer.device_kind() or "no"
        if wav:
            self.device = "WAV (%s)" % wav
        elif not opened:
            self.device = "no (a clock plays instead)"

    def sound_argument(self) -> object:
        """What Player(sound=...) is given for one more player."""
        if self.kind == "none":
            return False
        if self.kind == "waveout":
            return self.vp.WaveOutAudioSink()
        return True

    def close(self) -> None:
        """Closes the device, so a WAV file is complete."""
        if self.kind != "none" and self.layer is not None and hasattr(self.layer, "close_device"):
            self.layer.close_device()
        self.closed = True

    def describe(self) -> str:
        """The sink and its device, for the summary."""
        if self.kind == "none":
            return "none (--sink none)"
        text = "%s sink on the %s device" % (self.kind, self.device)
        if self.wav and self.closed:
            try:
                frames, rate = wav_frames(self.wav)
                text += ", %d frames at %d Hz written" % (frames, rate)
            except (OSError, ValueError) as e:
                text += " (cannot read it back: %s)" % e
        return text


def wav_frames(path: str) -> tuple[int, int]:
    """(frames, rate) of a RIFF WAV file of any sample format (also 32-bit
    float, which the wave module does not read). Reads the headers only."""
    with open(path, "rb") as f:
        head = f.read(12)
        if head[:4] != b"RIFF" or head[8:12] != b"WAVE":
            raise ValueError("not a WAV file")
        rate = align = None
        while True:
            chunk = f.read(8)
            if len(chunk) < 8:
                break
            cid, size = chunk[:4], int(struct.unpack("<I", chunk[4:])[0])
            if cid == b"fmt " and size >= 16:
                fmt = f.read(size)
                rate, align = int(struct.unpack("<I", fmt[4:8])[0]), int(struct.unpack("<H", fmt[12:14])[0])
                size = 0
            elif cid == b"data" and rate and align:
                start = f.tell()
                end = f.seek(0, 2)
                return min(size, end - start) // align, rate
            f.seek(size + (size & 1), 1)
    raise ValueError("no sound data in it")
