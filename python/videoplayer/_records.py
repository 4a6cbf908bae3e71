"""What a player tells about its file and its playback, as plain records."""

NS = 1e9
VIDEO_CODECS = {1: "VP8", 2: "VP9", 3: "AV1"}
AUDIO_CODECS = {1: "Vorbis", 2: "Opus"}


class _Record:
    """A frozen record: built from keywords, compared and shown field by field.
    Written out rather than taken from dataclasses, which with typing is 2 MiB
    of an engine script's memory and 15 ms of its start."""
    __slots__ = ()
    _fields = ()
    _defaults = {}  # fields that may be left out, and their values
    _unshown = ()  # fields the repr leaves out

    def __init__(self, **values):
        missing = [name for name in self._fields if name not in values and name not in self._defaults]
        if missing:
            raise TypeError("%s needs %s" % (type(self).__name__, ", ".join(missing)))
        for name in self._fields:
            object.__setattr__(self, name, values.pop(name) if name in values else self._defaults[name])
        if values:
            raise TypeError("%s has no field %s" % (type(self).__name__, ", ".join(sorted(values))))

    def __setattr__(self, name, value):
        raise AttributeError("%s is read only" % type(self).__name__)

    __delattr__ = __setattr__

    def _values(self):
        return tuple(getattr(self, name) for name in self._fields)

    def __eq__(self, other):
        return type(other) is type(self) and other._values() == self._values()

    def __hash__(self):
        return hash(self._values())

    def __repr__(self):
        shown = ("%s=%r" % (name, getattr(self, name)) for name in self._fields if name not in self._unshown)
        return "%s(%s)" % (type(self).__name__, ", ".join(shown))


class VideoInfo(_Record):
    """The file's tracks as the headers give them. A codec is None when the
    file has no such track or one the module cannot decode: `width` (0: no
    video track) and `audio_channels` (0: no audio track) tell which. Values
    the module does not report are None (`frame_rate` when the file gives no
    DefaultDuration for its pictures)."""
    # `codecs_known` is False where the module names no codecs: then a codec
    # of None says nothing.
    _fields = ("width", "height", "alpha", "frame_rate", "video_codec", "audio_codec", "audio_channels",
               "audio_rate", "codecs_known")
    __slots__ = _fields
    _defaults = {"codecs_known": True}
    _unshown = ("codecs_known",)

    @classmethod
    def from_module(cls, info):
        rate = info.get("frameRate")
        if not rate and info.get("frameDuration"):
            rate = 1e9 / info["frameDuration"]
        return cls(width=info.get("width", 0), height=info.get("height", 0), alpha=bool(info.get("hasAlpha", 0)),
                   frame_rate=float(rate) if rate else None,
                   video_codec=VIDEO_CODECS.get(info.get("videoCodec")),
                   audio_codec=AUDIO_CODECS.get(info.get("audioCodec")),
                   audio_channels=info.get("audioChannels"), audio_rate=info.get("audioRate"),
                   codecs_known="videoCodec" in info)


class Stats(_Record):
    """One player's counts since it was made. Times in seconds.

    A picture is `shown` once it was the one to show for an engine frame,
    `written` once it went into the texture; `late` ones were first shown more
    than 100 ms after their time. Late pictures are dropped by the stage that
    saves most work: the decoder (before the copy), the converter (before the
    conversion) or the player (converted, never shown). `largest_gap` is the
    largest distance between a picture and the sound's clock when it came up,
    None when no sound played."""
    _fields = ("shown", "shown_late", "written", "dropped_by_decoder", "dropped_by_converter", "dropped_by_player",
               "initial_buffering", "rebufferings", "rebuffering", "largest_gap")
    __slots__ = _fields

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


class AudioTrack(_Record):
    """An audio track of the file: `index` (for `audio_track`), `codec`
    ("Vorbis", "Opus", or the CodecID as written for one the module cannot
    decode), `channels`, `rate` (Hz), `language` and `name` as the file
    gives them."""
    _fields = ("index", "codec", "channels", "rate", "language", "name")
    __slots__ = _fields

    @classmethod
    def from_module(cls, index: int, track: tuple[str, int, int, str, str]) -> "AudioTrack":
        codec_id, channels, rate, language, name = track
        codec = {"A_VORBIS": "Vorbis", "A_OPUS": "Opus"}.get(codec_id, codec_id)
        return cls(index=index, codec=codec, channels=channels, rate=rate, language=language, name=name)
