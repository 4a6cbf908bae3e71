"""What a player tells about its file and its playback, as plain records."""
from dataclasses import dataclass, field
from typing import Optional

NS = 1e9
VIDEO_CODECS = {1: "VP8", 2: "VP9", 3: "AV1"}
AUDIO_CODECS = {1: "Vorbis", 2: "Opus"}


@dataclass(frozen=True)
class VideoInfo:
    """The file's tracks as the headers give them. A codec is None when the
    file has no such track or one the module cannot decode: `width` (0: no
    video track) and `audio_channels` (0: no audio track) tell which. Values
    the module does not report are None (`frame_rate` today)."""
    width: int
    height: int
    alpha: bool
    frame_rate: Optional[float]
    video_codec: Optional[str]
    audio_codec: Optional[str]
    audio_channels: Optional[int]
    audio_rate: Optional[int]
    # False where the module names no codecs: then a codec of None says nothing.
    codecs_known: bool = field(default=True, repr=False)

    @classmethod
    def from_module(cls, info):
        rate = info.get("frameRate")
        return cls(width=info.get("width", 0), height=info.get("height", 0), alpha=bool(info.get("hasAlpha", 0)),
                   frame_rate=float(rate) if rate else None,
                   video_codec=VIDEO_CODECS.get(info.get("videoCodec")),
                   audio_codec=AUDIO_CODECS.get(info.get("audioCodec")),
                   audio_channels=info.get("audioChannels"), audio_rate=info.get("audioRate"),
                   codecs_known="videoCodec" in info)


@dataclass(frozen=True)
class Stats:
    """One player's counts since it was made. Times in seconds.

    A picture is `shown` once it was the one to show for an engine frame,
    `written` once it went into the texture; `late` ones were first shown more
    than 100 ms after their time. Late pictures are dropped by the stage that
    saves most work: the decoder (before the copy), the converter (before the
    conversion) or the player (converted, never shown). `largest_gap` is the
    largest distance between a picture and the sound's clock when it came up,
    None when no sound played."""
    shown: int
    shown_late: int
    written: int
    dropped_by_decoder: int
    dropped_by_converter: int
    dropped_by_player: int
    initial_buffering: float
    rebufferings: int
    rebuffering: float
    largest_gap: Optional[float]

    @property
    def dropped(self):
        return self.dropped_by_decoder + self.dropped_by_converter + self.dropped_by_player

    @classmethod
    def from_module(cls, s):
        gap = s.get("largestPictureToSoundGap")
        return cls(shown=s["picturesShown"], shown_late=s["picturesShownLate"], written=s["picturesWritten"],
                   dropped_by_decoder=s["picturesDroppedByDecoder"],
                   dropped_by_converter=s["picturesDroppedByConverter"],
                   dropped_by_player=s["picturesDroppedByController"],
                   initial_buffering=s["initialBufferingTime"] / NS, rebufferings=s["rebufferings"],
                   rebuffering=s["rebufferingTime"] / NS, largest_gap=None if gap is None else gap / NS)
