"""What a player tells about its file and its playback, as plain records."""
from __future__ import annotations

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    from collections.abc import Mapping


NS = 1e9
VIDEO_CODECS = {1: "VP8", 2: "VP9", 3: "AV1"}
AUDIO_CODECS = {1: "Vorbis", 2: "Opus"}
# ITU-T H.273 code points as ffmpeg names them; codes not listed are None.
MATRICES = {0: "gbr", 1: "bt709", 4: "fcc", 5: "bt470bg", 6: "smpte170m", 7: "smpte240m", 8: "ycgco",
            9: "bt2020nc", 10: "bt2020c"}
TRANSFERS = {1: "bt709", 4: "bt470m", 5: "bt470bg", 6: "smpte170m", 7: "smpte240m", 8: "linear",
             13: "srgb", 14: "bt2020-10", 15: "bt2020-12", 16: "pq", 18: "hlg"}
PRIMARIES = {1: "bt709", 4: "bt470m", 5: "bt470bg", 6: "smpte170m", 7: "smpte240m", 9: "bt2020", 12: "p3"}
RANGES = {1: "limited", 2: "full"}


def _colour(info: Mapping[str, int]) -> dict[str, object]:
    """The colour fields of a record from the module's keys; None where the
    file (or the module) says nothing."""
    depth = info.get("bitDepth")
    return {"matrix": MATRICES.get(info.get("colourMatrix", 2)), "range": RANGES.get(info.get("colourRange", 0)),
            "transfer": TRANSFERS.get(info.get("colourTransfer", 2)),
            "primaries": PRIMARIES.get(info.get("colourPrimaries", 2)), "bit_depth": depth or None}


class _Record:
    """A frozen record: built from keywords, compared and shown field by field."""
    # Written out, not a dataclass: dataclasses with typing are +2.04 MiB of peak (bench/README.md).
    __slots__ = ()
    _fields: tuple[str, ...] = ()
    _defaults: dict[str, object] = {}  # fields that may be left out, and their values
    _unshown: tuple[str, ...] = ()  # fields the repr leaves out

    def __init__(self, **values: object) -> None:
        missing = [name for name in self._fields if name not in values and name not in self._defaults]
        if missing:
            raise TypeError("%s needs %s" % (type(self).__name__, ", ".join(missing)))
        for name in self._fields:
            object.__setattr__(self, name, values.pop(name) if name in values else self._defaults[name])
        if values:
            raise TypeError("%s has no field %s" % (type(self).__name__, ", ".join(sorted(values))))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("%s is read only" % type(self).__name__)

    def __delattr__(self, name: str) -> None:
        raise AttributeError("%s is read only" % type(self).__name__)

    def _values(self) -> tuple[object, ...]:
        return tuple(getattr(self, name) for name in self._fields)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, _Record) and type(other) is type(self) and other._values() == self._values()

    def __hash__(self) -> int:
        return hash(self._values())

    def __repr__(self) -> str:
        shown = ("%s=%r" % (name, getattr(self, name)) for name in self._fields if name not in self._unshown)
        return "%s(%s)" % (type(self).__name__, ", ".join(shown))


class VideoInfo(_Record):
    """The file's tracks as the headers give them. A codec is None when the
    file has no such track or one the module cannot decode: `width` (0: no
    video track) and `audio_channels` (0: no audio track) tell which. Values
    the module does not know are None (`frame_rate` of a file without
    DefaultDuration until two pictures are read).

    Colour (`matrix`, `range`, `transfer`, `primaries` as ffmpeg names them,
    "limited"/"full", and `bit_depth`): as the pictures are converted once
    one was, before that as the track's Colour element says; None where
    nothing says."""
    # `codecs_known` is False where the module names no codecs: then a codec
    # of None says nothing.
    _fields = ("width", "height", "alpha", "frame_rate", "video_codec", "audio_codec", "audio_channels",
               "audio_rate", "codecs_known", "matrix", "range", "transfer", "primaries", "bit_depth")
    width: int
    """Picture width in pixels; 0 for a file without video."""
    height: int
    """Picture height in pixels."""
    alpha: bool
    """Whether the pictures carry an alpha channel."""
    frame_rate: float | None
    """Pictures per second, None where not known."""
    video_codec: str | None
    """"VP8", "VP9" or "AV1"; None for no video track or one the module cannot decode."""
    audio_codec: str | None
    """"Vorbis" or "Opus"; None for no audio track or one the module cannot decode."""
    audio_channels: int | None
    """Channels of the audio track; 0 for none."""
    audio_rate: int | None
    """Sample rate of the audio track in Hz."""
    codecs_known: bool
    """False where the module names no codecs: then a codec of None says nothing."""
    matrix: str | None
    """The colour matrix as ffmpeg names it ("bt709", "bt470bg", ...); None where nothing says."""
    range: str | None
    """"limited" or "full"; None where nothing says."""
    transfer: str | None
    """The transfer ("bt709", "pq", "hlg", ...); None where nothing says."""
    primaries: str | None
    """The primaries ("bt709", "bt2020", ...); None where nothing says."""
    bit_depth: int | None
    """Bits per sample (8, 10, 12); None until known."""
    __slots__ = _fields
    _defaults = {"codecs_known": True, "matrix": None, "range": None, "transfer": None, "primaries": None,
                 "bit_depth": None}
    _unshown = ("codecs_known",)

    @classmethod
    def from_module(cls, info: Mapping[str, int]) -> VideoInfo:
        """From the dict of _videoplayer.VideoPlayer.get_video_info()."""
        spacing = info.get("frameDuration")  # ns
        rate = round(NS / spacing, 3) if spacing else None
        return cls(width=info.get("width", 0), height=info.get("height", 0), alpha=bool(info.get("hasAlpha", 0)),
                   frame_rate=rate,
                   video_codec=VIDEO_CODECS.get(info.get("videoCodec", 0)),
                   audio_codec=AUDIO_CODECS.get(info.get("audioCodec", 0)),
                   audio_channels=info.get("audioChannels"), audio_rate=info.get("audioRate"),
                   codecs_known="videoCodec" in info, **_colour(info))


class Stats(_Record):
    """One player's counts since it was made. Times in seconds.

    A picture is `shown` once it was the one to show for an engine frame,
    `written` once it went into the texture; `late` ones were first shown more
    than 100 ms after their time. Late pictures are dropped by the stage that
    saves most work: the decoder (before the copy), the converter (before the
    conversion) or the player (converted, never shown). `largest_gap` is the
    largest distance between a picture and the sound's clock when it came up,
    None when no sound played. `sound_offset` is the last picture's time less
    that of the sound the device was playing as it came up (read from the
    device's played samples and the timestamps of the audio decoded, so it
    shows a looped file's pictures leaving their sound; None when no sound
    played or the sink cannot tell). `truncated` is True when the file's data
    ended before the file does (it played as far as it goes); `error_time`
    is the media time of the error told (where the data is damaged or
    ends), None before any. The colour fields are VideoInfo's, as the last
    picture was converted; None before the first."""
    _fields = ("shown", "shown_late", "written", "dropped_by_decoder", "dropped_by_converter", "dropped_by_player",
               "initial_buffering", "rebufferings", "rebuffering", "largest_gap", "sound_offset", "truncated",
               "error_time", "matrix", "range", "transfer", "primaries", "bit_depth")
    shown: int
    """Pictures that were the one to show for an engine frame."""
    shown_late: int
    """Of those, pictures first shown more than 100 ms after their time."""
    written: int
    """Pictures written into the texture."""
    dropped_by_decoder: int
    """Late pictures dropped before the decoder's copy."""
    dropped_by_converter: int
    """Late pictures dropped before the conversion."""
    dropped_by_player: int
    """Late pictures converted but never shown."""
    initial_buffering: float
    """Seconds of the initial buffering."""
    rebufferings: int
    """Times the playback buffered again."""
    rebuffering: float
    """Seconds spent buffering again."""
    largest_gap: float | None
    """Seconds: the largest distance between a picture and the sound's clock, None without sound."""
    sound_offset: float | None
    """Seconds: the last picture's time less that of the sound the device was playing; None without sound."""
    truncated: bool
    """Whether the file's data ended before the file does (it played as far as it goes)."""
    error_time: float | None
    """Seconds: the media time of the error told; None before any."""
    matrix: str | None
    """The colour matrix as ffmpeg names it ("bt709", "bt470bg", ...); None where nothing says."""
    range: str | None
    """"limited" or "full"; None where nothing says."""
    transfer: str | None
    """The transfer ("bt709", "pq", "hlg", ...); None where nothing says."""
    primaries: str | None
    """The primaries ("bt709", "bt2020", ...); None where nothing says."""
    bit_depth: int | None
    """Bits per sample (8, 10, 12); None until known."""
    __slots__ = _fields
    _defaults = {"sound_offset": None, "truncated": False, "error_time": None,
                 "matrix": None, "range": None, "transfer": None, "primaries": None, "bit_depth": None}

    @property
    def dropped(self) -> int:
        """Pictures dropped late by any stage."""
        return self.dropped_by_decoder + self.dropped_by_converter + self.dropped_by_player

    @classmethod
    def from_module(cls, s: Mapping[str, int]) -> Stats:
        """From the dict of _videoplayer.VideoPlayer.playback_statistics."""
        gap = s.get("largestPictureToSoundGap")
        return cls(shown=s["picturesShown"], shown_late=s["picturesShownLate"], written=s["picturesWritten"],
                   dropped_by_decoder=s["picturesDroppedByDecoder"],
                   dropped_by_converter=s["picturesDroppedByConverter"],
                   dropped_by_player=s["picturesDroppedByController"],
                   initial_buffering=s["initialBufferingTime"] / NS, rebufferings=s["rebufferings"],
                   rebuffering=s["rebufferingTime"] / NS, largest_gap=None if gap is None else gap / NS,
                   sound_offset=_seconds_or_none(s.get("pictureToSoundOffset")),
                   truncated=bool(s.get("truncated", 0)),
                   error_time=_seconds_or_none(s.get("errorTime")),
                   **_colour(s))


def _seconds_or_none(ns: "int | None") -> "float | None":
    return None if ns is None else ns / NS


class AudioTrack(_Record):
    """An audio track of the file: `index` (for `audio_track`), `codec`
    ("Vorbis", "Opus", or the CodecID as written for one the module cannot
    decode), `channels`, `rate` (Hz), `language` and `name` as the file
    gives them."""
    _fields = ("index", "codec", "channels", "rate", "language", "name")
    index: int
    """The track's index among the file's audio tracks (for `audio_track`)."""
    codec: str
    """"Vorbis", "Opus", or the CodecID as written for one the module cannot decode."""
    channels: int
    """Channels, as the file gives them."""
    rate: int
    """Sample rate in Hz, as the file gives it."""
    language: str
    """As the file gives it."""
    name: str
    """As the file gives it."""
    __slots__ = _fields

    @classmethod
    def from_module(cls, index: int, track: tuple[str, int, int, str, str]) -> "AudioTrack":
        codec_id, channels, rate, language, name = track
        codec = {"A_VORBIS": "Vorbis", "A_OPUS": "Opus"}.get(codec_id, codec_id)
        return cls(index=index, codec=codec, channels=channels, rate=rate, language=language, name=name)
