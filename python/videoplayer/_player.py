"""Player: one file played into a texture, with sound, in float seconds."""
from __future__ import annotations

import errno
import os
import weakref

import quaxel
import vell
import _videoplayer as _vp

from videoplayer import _errors, _sound
from videoplayer._subtitles import Cue, Subtitles, SubtitleTrack, check_track, load_webvtt
from videoplayer._errors import Error
from videoplayer._records import NS, AudioTrack, Stats, VideoInfo

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Literal

    from videoplayer._sound import Sink

    Stream = vell.FileStream | vell.MemoryStream | vell.ThrottledStream | vell.FileObjectStream
    Event = tuple[str] | tuple[str, object]  # (handler name, its argument)

State = _vp.State
_EBML_MAGIC = b"\x1a\x45\xdf\xa3"
if TYPE_CHECKING:
    _STREAM_TYPES = (vell.FileStream, vell.MemoryStream, vell.ThrottledStream, vell.FileObjectStream)
else:  # the stream classes this build has
    _STREAM_TYPES = tuple(getattr(vell, n) for n in ("FileStream", "MemoryStream", "ThrottledStream",
                                                     "FileObjectStream") if hasattr(vell, n))
_EVENTS = ("on_end", "on_loop", "on_error", "on_state", "on_subtitle", "on_frame", "on_seek")
# Events that need a look at the player every frame while they are set.
_WATCHED = ("on_subtitle", "on_frame")
_SINK_TAKEN = "the sink is already used by another player"

# Players with something for dispatch_events: events waiting, or a loop to
# watch. A frame of players without either costs one test; the frame after
# a picture upload runs on cold caches, where every line of Python counts.
# Weak references, in a plain set: testing it is one C call.
_attention: set[weakref.ref[Player]] = set()


def tick() -> None:
    """Runs one engine frame (vell.tick()) and then the players' events."""
    vell.tick()
    dispatch_events()


def dispatch_events() -> None:
    """Calls the players' event handlers for what happened since the last
    call; for a host that runs vell.tick() itself. A handler that raises
    stops the dispatch and the exception reaches the caller."""
    if _attention:
        for ref in list(_attention):
            player = ref()
            if player is None:
                _attention.discard(ref)
            else:
                player._dispatch()


def _open_file_object(source: object) -> tuple[vell.FileObjectStream, str]:
    """An engine stream over a file object; a seekable one is first checked
    for the EBML header (and put back where it was)."""
    name = "%s %s" % (type(source).__name__, getattr(source, "name", "object"))
    stream = vell.FileObjectStream(source)
    if stream.seekable:
        where = source.tell()  # type: ignore[attr-defined]
        head = source.read(4)  # type: ignore[attr-defined]
        source.seek(where)  # type: ignore[attr-defined]
        if head != _EBML_MAGIC:
            raise Error("%s is not a WebM file (no EBML header)" % name)
    return stream, name


def _open_source(source: object) -> tuple[Stream, str]:
    """The engine stream for `source`: a path, the file's bytes, a file
    object, or a stream."""
    if isinstance(source, _STREAM_TYPES):
        return source, repr(source)
    if not isinstance(source, (str, os.PathLike, bytes, bytearray, memoryview)) and callable(
            getattr(source, "read", None)):
        return _open_file_object(source)
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
        if not data.startswith(_EBML_MAGIC):
            raise Error("the bytes are not a WebM file (no EBML header)")
        return vell.MemoryStream(data), "%d bytes" % len(data)
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        if os.path.isdir(path):
            raise IsADirectoryError(errno.EISDIR, "is a directory, not a WebM file", path)
        try:
            with open(path, "rb") as f:
                head = f.read(4)
        except FileNotFoundError:
            raise FileNotFoundError(errno.ENOENT, "no such file", path) from None
        except OSError as e:
            raise type(e)(e.errno, e.strerror, path) from None
        if head != _EBML_MAGIC:
            raise Error("%s is not a WebM file (no EBML header)" % path)
        return vell.FileStream(path), path
    raise TypeError("source must be a path, the file's bytes, a file object or an engine stream, not %s"
                    % type(source).__name__)


def _call(me: weakref.ref[Player], method: Callable[..., None], *args: object) -> None:
    # The module's callbacks hold the player weakly: no cycle through the C layer.
    player = me()
    if player is not None:
        method(player, *args)


def _forward_only(stream: object) -> bool:
    return not getattr(stream, "seekable", True)


# What a slow source is started on by default: this much read ahead, and an
# arrival rate that keeps it (or finishes the file before playback gets
# there). A local file is read through long before, so it starts as soon
# as its first pictures and sound are decoded.
_DEFAULT_LEAD = 1.0


def _set_start_lead(raw: "_vp.VideoPlayer", buffer: "float | None") -> None:
    """buffer=None: the default lead, measured against the arrival rate;
    buffer=SECONDS: that fixed lead, whatever the rate."""
    if buffer is None:
        raw.start_lead = int(_DEFAULT_LEAD * NS)
        raw.start_lead_by_arrival = True
    else:
        raw.start_lead = max(1, int(round(buffer * NS)))  # 0 would mean the module's own thresholds
        raw.start_lead_by_arrival = False


_VIDEO_CODEC_IDS = ("V_VP8", "V_VP9", "V_AV1")


def _naming_the_track(raw: "_vp.VideoPlayer", reason: str) -> str:
    """A codec the module cannot decode, told with the track's CodecID:
    "video track V_MPEG4/ISO/AVC: video codec is not supported". The module
    tells the audio's first; a video track it cannot decode is what ends
    the playback, so that one is named when both fail."""
    video_id = str(raw.video_codec_id)
    if reason == "audio codec is not supported" and video_id and video_id not in _VIDEO_CODEC_IDS:
        reason = "video codec is not supported"
    for kind in ("video", "audio"):
        if reason == "%s codec is not supported" % kind:
            codec_id = str(getattr(raw, kind + "_codec_id"))
            if codec_id:
                return "%s track %s: %s" % (kind, codec_id, reason)
    return reason


class Player:
    """Plays one WebM file into `texture`, with its sound.

    source   a path, the file's bytes, a file object (read, and seek/tell to
             seek: an open file, io.BytesIO, a zipfile member), or an engine
             stream (vell.FileStream...)
    sound    True: a free channel of the engine mixer, given back on close();
             False: silent; or an audio sink object (_videoplayer.Ovra2Sink,
             WaveOutAudioSink) the caller made
    loop     replay from the start at the end, for ever (on_loop each time)
    start    where to begin, in seconds
    volume   0 to 1, for the engine mixer's channel
    paused   made paused: play() starts it
    buffer   None: start a slow source once 1 s is read ahead and it arrives
             fast enough to keep ahead; SECONDS: once that much is read
             ahead, however fast it arrives
    texture  False: pictures are timed, shown and counted as usual but
             written into no texture (a run that looks at none of them)
    dither   10- and 12-bit pictures come to 8 bits through a fixed ordered
             dither (the same every picture); False: plain rounding
    premultiplied
             pictures with alpha are written premultiplied, each colour
             (c * a + 127) // 255; False (the default): straight alpha
    audio_track     the audio track to play (index into audio_tracks)
    subtitles       the path of a WebVTT file (.vtt): subtitle track 0
    subtitle_track  the subtitle track to show (index into subtitle_tracks),
                    None for none
    rate     playback speed, 0.25 to 4.0: the sound keeps its pitch, the
             pictures follow, `time` stays media time; changeable as
             player.rate while playing

    Run videoplayer.tick() once per engine frame; the events are plain
    callables: on_end(), on_loop(pass_number), on_error(reason), on_state(state),
    on_subtitle(text) (None when the cue ends), on_frame(time) after each
    picture is written into `texture` (its time in seconds), on_seek(seconds)
    once a seek's picture is in the texture.
    """

    _volume: float
    name: str
    """What is played: the path, "N bytes", the file object's type and name, or the stream's repr."""

    def __init__(self, source: object, *, sound: object = True, loop: bool = False, start: float = 0.0,
                 volume: float = 1.0, paused: bool = False, texture: bool = True,
                 dither: bool = True, premultiplied: bool = False,
                 buffer: "float | None" = None, subtitles: "str | None" = None,
                 subtitle_track: "int | None" = 0, audio_track: int = 0,
                 rate: float = 1.0) -> None:
        if "_release" in self.__dict__:
            # Made again: the old playback and its channel go first, as at close().
            self.close()
        self._raw: _vp.VideoPlayer | None = None
        self._channel: int | None = None
        if buffer is not None:
            buffer = _errors.seconds(buffer, "buffer")
        loop = _errors.flag(loop, "loop")
        paused = _errors.flag(paused, "paused")
        texture = _errors.flag(texture, "texture")
        dither = _errors.flag(dither, "dither")
        premultiplied = _errors.flag(premultiplied, "premultiplied")
        start = _errors.seconds(start, "start")
        volume = _errors.volume(volume)
        if isinstance(audio_track, bool) or not isinstance(audio_track, int):
            raise TypeError("audio_track must be a track index, not %s" % type(audio_track).__name__)
        if audio_track < 0:
            raise ValueError("audio_track must be >= 0, not %d" % audio_track)
        external = None if subtitles is None else load_webvtt(subtitles)
        check_track(subtitle_track, external)
        rate = _errors.rate(rate)
        if sound not in (True, False) and not isinstance(sound, _sound._SINK_TYPES or ()):
            _sound.make_sink(sound)  # raises the TypeError
        self._stream: Stream | None
        self._stream, self.name = _open_source(source)
        # What a switch of audio track opens again: only a path or bytes can
        # be read by a second playback while the first is torn down.
        self._source = source if isinstance(source, (str, os.PathLike, bytes, bytearray, memoryview)) else None
        self._forward = _forward_only(self._stream)
        if self._forward and (loop or start):
            raise ValueError("%s cannot seek: it plays forward only, so neither loop nor start= can be given"
                             % self.name)
        self._sink: Sink | None
        self._sink, self._channel = _sound.make_sink(sound)
        self._release = weakref.finalize(self, _sound.release_channel, self._channel)
        try:
            # Matroska files play where their tracks do: the DocType alone
            # refuses nothing here.
            raw = _vp.VideoPlayer(self._stream, self._sink, audio_track, loop, True)
        except (MemoryError, ValueError, RuntimeError) as e:
            self._drop()
            if _SINK_TAKEN in str(e):
                # The caller's mistake, not the file's: close the other player first.
                raise ValueError(str(e)) from None
            raise Error("cannot play %s: %s" % (self.name, e)) from None
        self._subtitles = Subtitles(raw, external, subtitle_track)
        self._raw = raw
        raw.dither = dither
        raw.premultiplied = premultiplied
        raw.convert_pictures = texture  # pictures nobody looks at are not converted
        self._loop = loop
        _set_start_lead(raw, buffer)
        self._texture: quaxel.QuaTextureRes | None = None
        self._error: str | None = None
        self._truncated = False   # the file's data ended early (told by on_error)
        self._pending: list[Event] = []  # events waiting for dispatch_events
        self._ended = False       # on_end given for this play-through
        self._pass = 0            # loop passes completed
        self._stopped = False
        self._handlers: dict[str, Callable[..., object] | None] = dict.fromkeys(_EVENTS)
        self._final_stats: Stats | None = None  # stats() of a closed player
        self._written = 0         # pictures written when on_frame last looked
        self._seeking: float | None = None  # the target of the last seek, until on_seek
        self._textured = texture
        self._audio_track = audio_track
        self._switching = False   # state changes of a track switch are not told
        me = self._me = weakref.ref(self)
        raw.on_state_change = lambda _: _call(me, Player._raw_state)
        raw.on_error = lambda _: _call(me, Player._raw_error)
        if texture:
            raw.on_create_textures = lambda _, w, h: _call(me, Player._make_texture, w, h)
        self.volume = volume
        self.rate = rate
        if start:
            raw.seek(int(round(start * NS)))
        if paused:
            raw.pause()
        if loop:
            _attention.add(self._me)

    # -- events --------------------------------------------------------------
    def __setattr__(self, name: str, value: object) -> None:
        # A misspelt handler (on_ended) would be kept and never called.
        if not name.startswith("_") and not hasattr(type(self), name) and name != "name":
            raise AttributeError(_no_attribute(name))
        object.__setattr__(self, name, value)

    def __getattr__(self, name: str) -> object:
        # Only for names the object does not have.
        if name.startswith("_"):
            raise AttributeError(name)
        raise AttributeError(_no_attribute(name))

    def _handler(self, name: str) -> Callable[..., object] | None:
        self._live()
        return self._handlers[name]

    def _set_handler(self, name: str, value: Callable[..., object] | None) -> None:
        raw = self._live()
        self._handlers[name] = _errors.callback(value, name)
        if name in _WATCHED and value is not None:
            if name == "on_frame":
                self._written = raw.pictures_written  # from now on
            _attention.add(self._me)  # watched every frame from now on

    if TYPE_CHECKING:
        on_end: Callable[[], object] | None
        on_loop: Callable[[int], object] | None
        on_error: Callable[[str], object] | None
        on_state: Callable[[State], object] | None
        on_subtitle: Callable[[str | None], object] | None
        on_frame: Callable[[float], object] | None
        on_seek: Callable[[float], object] | None
    else:
        on_end = property(lambda self: self._handler("on_end"), lambda self, f: self._set_handler("on_end", f),
                          doc="on_end(): at every end (the file's, a failure's, a seek to the end's)")
        on_loop = property(lambda self: self._handler("on_loop"), lambda self, f: self._set_handler("on_loop", f),
                           doc="on_loop(pass_number): at the end of each pass of a looped file")
        on_error = property(lambda self: self._handler("on_error"), lambda self, f: self._set_handler("on_error", f),
                            doc="on_error(reason): once, the first error (before the state it led to)")
        on_state = property(lambda self: self._handler("on_state"), lambda self, f: self._set_handler("on_state", f),
                            doc="on_state(state): at every change of state")
        on_subtitle = property(lambda self: self._handler("on_subtitle"),
                               lambda self, f: self._set_handler("on_subtitle", f),
                               doc="on_subtitle(text): when the cue showing changes (None when none shows)")
        on_frame = property(lambda self: self._handler("on_frame"), lambda self, f: self._set_handler("on_frame", f),
                            doc="on_frame(time): after each picture is written into the texture")
        on_seek = property(lambda self: self._handler("on_seek"), lambda self, f: self._set_handler("on_seek", f),
                           doc="on_seek(seconds): once the picture of the last seek asked for is in the texture")

    def _raw_state(self) -> None:
        _attention.add(self._me)
        state = State(self._live().state)
        if self._switching:
            if state < State.PLAYING:
                return
            self._switching = False
        self._pending.append(("on_state", state))
        # Every end is one: the file's, a failure's (error set by then, as
        # on_error came first) or a seek to the end's.
        if state == State.DONE and not self._ended:
            self._ended = True
            self._pending.append(("on_end",))

    def _raw_error(self) -> None:
        raw = self._live()
        try:
            raw.validate()
            reason = "playback failed"
        except _vp.VideoPlayerError as e:
            reason = _naming_the_track(raw, str(e))
        stats = raw.playback_statistics
        if stats.get("truncated"):
            # Not a failure: the file played as far as its data goes.
            self._truncated = True
        else:
            at = stats.get("errorTime")
            if at:
                reason = "%s at %.2f s" % (reason, self._in_pass(at))
            self._error = reason
        self._pending.append(("on_error", reason))
        _attention.add(self._me)

    def _make_texture(self, width: int, height: int) -> None:
        # The player owns its texture; the module holds it only weakly.
        self._texture = quaxel.QuaTextureRes(width, height)
        self._live().bgra_texture = self._texture

    def _dispatch(self) -> None:
        if self._raw is None:
            return
        if self._loop:
            duration = self._pass_length()
            if duration:
                # One event however many passes went by since the last tick
                # (a far seek jumps over many): a handler sees the count.
                passes = self._raw.media_time // duration
                if self._pass < passes:
                    self._pass = passes
                    self._pending.append(("on_loop", self._pass))
        if self._seeking is not None:
            self._watch_seek()
        if self.on_frame is not None:
            self._watch_frames()
        if self.on_subtitle is not None:
            self._watch_subtitle()
        while self._pending:
            event = self._pending.pop(0)
            handler = self._handlers[event[0]]
            if handler is not None:
                handler(*event[1:])
        if not self._loop and self.on_subtitle is None and self.on_frame is None and self._seeking is None:
            _attention.discard(self._me)

    def _watch_seek(self) -> None:
        # Done once the position is buffered and its first picture written
        # (or, without a texture, shown); a seek to where the texture already
        # stands writes nothing new, and counts once it is shown.
        raw = self._live()
        target = self._seeking
        state = raw.state
        if state in (State.PARSING_METADATA, State.INITIAL_BUFFERING):
            return
        if self._textured and state != State.DONE and raw.picture_time is None:
            return
        self._seeking = None
        self._pending.append(("on_seek", target))

    def _watch_frames(self) -> None:
        # One picture is written per engine frame at most, and the events run
        # after every frame, so one look sees each.
        raw = self._live()
        written = raw.pictures_written
        if written != self._written:
            self._written = written
            t = raw.picture_time
            if t is not None:
                self._pending.append(("on_frame", self._in_pass(t)))

    def _watch_subtitle(self) -> None:
        cue = self._subtitle_now()
        text = None if cue is None else cue.text
        if text != self._subtitles.told:
            self._subtitles.told = text
            self._pending.append(("on_subtitle", text))

    # -- commands ------------------------------------------------------------
    def _live(self) -> _vp.VideoPlayer:
        if self._raw is None:
            raise ValueError("the player is closed")
        return self._raw

    def _playable(self) -> _vp.VideoPlayer:
        # A failure that ended playback is final; one the module plays on
        # through (sound it cannot decode) leaves the commands working.
        raw = self._live()
        if self._failed():
            raise Error(self._error)
        return raw

    def _failed(self) -> bool:
        """Playback ended on its failure with nothing shown."""
        raw = self._live()
        return (self._error is not None and raw.state == State.DONE
                and not raw.playback_statistics["picturesShown"])

    def _seekable(self) -> None:
        if self._forward:
            raise ValueError("%s cannot seek: it plays forward only" % self.name)

    def play(self) -> None:
        """Starts or resumes; after the end or stop(), plays from the start."""
        raw = self._playable()
        if raw.state == State.DONE:
            self._seekable()
            self._restart(0.0)
        if raw.is_paused:
            raw.resume()
        self._stopped = False

    def pause(self) -> None:
        raw = self._playable()
        if not raw.is_paused:
            raw.pause()

    def stop(self) -> None:
        """Pauses and goes back to the start; play() plays from there."""
        raw = self._playable()
        self._seekable()
        if not raw.is_paused:
            raw.pause()
        self._restart(0.0)
        self._stopped = True

    def seek(self, seconds: float, exact: bool = True) -> None:
        """Goes to `seconds` from the start (of this pass, for a looped file).
        Beyond the end: at the end, or for a looped file at `seconds` modulo
        its length, within this pass. The last seek asked for wins. With
        exact=False it lands on the key frame at or before `seconds` instead,
        in about one key frame's decode. on_seek(seconds) once its picture
        is in the texture."""
        seconds = _errors.seconds(seconds, "seek time")
        exact = _errors.flag(exact, "exact")
        self._playable()
        self._seekable()
        self._restart(seconds, exact)
        self._seeking = seconds
        _attention.add(self._me)

    def _restart(self, seconds: float, exact: bool = True) -> None:
        raw = self._live()
        base = 0
        target = int(round(seconds * NS))
        length = self._pass_length() if self._loop else 0
        if length:
            base = self._pass * length
            target %= length
        self._ended = False
        (raw.seek if exact else raw.seek_to_key_frame)(base + target)

    def step(self, pictures: int = 1) -> None:
        """While paused: shows the picture `pictures` on (the next by
        default; -1 the previous), by an exact seek to it; the player stays
        paused. At the first or the last picture it stays there. ValueError
        while playing, for a source that cannot seek, and (for a step back)
        for a file that gives no frame rate."""
        if isinstance(pictures, bool) or not isinstance(pictures, int):
            raise TypeError("pictures must be a whole number, not %s" % type(pictures).__name__)
        raw = self._playable()
        self._seekable()
        if not raw.is_paused:
            raise ValueError("step() needs a paused player: pause() first")
        shown = self.frame_time
        if pictures == 0 or shown is None:
            return
        rate = self._frame_rate()
        if rate is None and pictures < 0:
            raise ValueError("%s gives no frame rate: it cannot step back" % self.name)
        if rate is None:
            # Without a rate only the next picture is known: the first after this one.
            target = shown + 1e-9
        else:
            # Half a picture short of the one wanted: the first picture at or
            # after that is it, whatever the rounding of the file's times.
            target = max(shown + (pictures - 0.5) / rate, 0.0)
        duration = self.duration
        if duration is not None and target >= duration:
            return  # the last picture is showing
        self._restart(target)
        self._seeking = target
        _attention.add(self._me)

    def _frame_rate(self) -> float | None:
        info = self.video_info
        return None if info is None else info.frame_rate

    def close(self) -> None:
        """Lets go of the file, the sound channel and the texture; the engine
        tears the playback down on its next frames. Safe to call twice."""
        if self._raw is not None:
            raw = self._raw
            raw.on_state_change = raw.on_error = raw.on_create_textures = None
            self._final_stats = Stats.from_module(raw.playback_statistics)
            self._raw = None
            _attention.discard(self._me)
        self._texture = None
        self._drop()

    def _drop(self) -> None:
        self._sink = None
        self._stream = None
        self._release()

    def __enter__(self) -> Player:
        return self

    def __exit__(self, *exc: object) -> Literal[False]:
        self.close()
        return False

    def __repr__(self) -> str:
        if self._raw is None:
            return "<videoplayer.Player %s, closed>" % self.name
        return "<videoplayer.Player %s, %s at %.3f s>" % (self.name, self.state.name, self.time)

    # -- what it is doing ----------------------------------------------------
    @property
    def closed(self) -> bool:
        return self._raw is None

    @property
    def state(self) -> State:
        return State(self._live().state)

    @property
    def paused(self) -> bool:
        return self._live().is_paused

    @property
    def playing(self) -> bool:
        """Neither paused, stopped, finished nor failed (buffering counts as playing)."""
        raw = self._live()
        return not raw.is_paused and raw.state != State.DONE

    @property
    def done(self) -> bool:
        """At the end (after a failure too; `error` says why). Sound that
        cannot play leaves the pictures playing until then."""
        return self._live().state == State.DONE

    @property
    def error(self) -> str | None:
        """The reason playback failed, or None (also once closed). A file
        whose data ends early is not a failure: on_error tells it, and
        stats().truncated."""
        return self._error

    @property
    def loop(self) -> bool:
        self._live()
        return self._loop

    def _pass_length(self) -> int:
        # A pass is as long as its data (the samples its sound decodes to),
        # known once the file has been read through; the Duration element
        # may be missing or differ from it.
        return int(self._live().loop_duration)

    def _in_pass(self, ns: int) -> float:
        if self._loop:
            duration = self._pass_length()
            if duration:
                ns %= duration
        return ns / NS

    @property
    def time(self) -> float:
        """Where the playback is, in seconds (within the pass, when looped)."""
        return self._in_pass(self._live().media_time)

    @property
    def frame_time(self) -> float | None:
        """The time of the picture now in `texture`, or None before the first."""
        t = self._live().picture_time
        return None if t is None else self._in_pass(t)

    @property
    def frame(self) -> int | None:
        """The number of the picture in `texture`, counted from 0 by the
        file's frame rate (its time x the rate, rounded); None before the
        first picture or when the file gives no frame rate."""
        shown = self.frame_time
        if shown is None:
            return None
        rate = self._frame_rate()
        return None if rate is None else int(shown * rate + 0.5)

    @property
    def duration(self) -> float | None:
        """In seconds; None until the headers are read, and for a live file."""
        d = self._live().duration
        return d / NS if d else None

    @property
    def buffered(self) -> float:
        """How far the file has been read, in seconds."""
        raw = self._live()
        t, d = raw.downloaded_media_time, raw.duration
        return (min(t, d) if d else t) / NS

    @property
    def loops(self) -> int:
        """Passes completed so far (looped files)."""
        self._live()
        return self._pass

    @property
    def texture(self) -> quaxel.QuaTextureRes | None:
        """The quaxel.QuaTextureRes holding the picture (BGRA8), made at the
        picture's size and made anew when it changes; None before the first."""
        self._live()
        return self._texture

    @property
    def volume(self) -> float:
        self._live()
        return self._volume

    @volume.setter
    def volume(self, value: float) -> None:
        self._live()
        value = _errors.volume(value)
        if self._sink is not None and hasattr(self._sink, "volume"):
            self._sink.volume = value
        elif value != 1.0 and self._sink is not None:
            raise ValueError("this sink has no volume: use sound=True for the engine mixer")
        object.__setattr__(self, "_volume", value)

    @property
    def rate(self) -> float:
        """Playback speed: media seconds per second, 0.25 to 4.0."""
        return float(self._live().rate)

    @rate.setter
    def rate(self, value: float) -> None:
        self._live().rate = _errors.rate(value)

    @property
    def channel(self) -> int | None:
        """The engine mixer channel this player holds, or None."""
        self._live()
        return self._channel

    @property
    def video_info(self) -> VideoInfo | None:
        """A VideoInfo once the headers are read, None before; raises Error
        when the file could not be read."""
        raw = self._live()
        if self._failed():
            raise Error(self._error)
        if raw.state <= State.PARSING_METADATA:
            return None
        try:
            return VideoInfo.from_module(raw.get_video_info())
        except _vp.VideoPlayerError as e:
            if raw.state == State.DONE:
                raise Error(str(e)) from None
            return None

    def _subtitle_now(self) -> Cue | None:
        raw = self._live()
        ns = raw.media_time
        if self._loop and raw.duration:
            ns %= raw.duration
        return self._subtitles.cue_at(raw, ns)

    @property
    def audio_tracks(self) -> tuple[AudioTrack, ...]:
        """The file's audio tracks, once its headers are read (empty before)."""
        tracks = self._live().audio_tracks
        return tuple(AudioTrack.from_module(i, t) for i, t in enumerate(tracks or ()))

    @property
    def audio_track(self) -> int:
        """The index of the audio track played (0 when the file has fewer
        tracks than the index asked for, as the module then plays the first)."""
        tracks = self._live().audio_tracks
        return self._audio_track if tracks is None or self._audio_track < len(tracks) else 0

    @audio_track.setter
    def audio_track(self, index: int) -> None:
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError("audio_track must be a track index, not %s" % type(index).__name__)
        raw = self._playable()
        tracks = raw.audio_tracks
        count = None if tracks is None else len(tracks)
        if index < 0 or count is not None and index >= count:
            raise ValueError("audio track %d does not exist: there %s %s" % (
                index, "is" if count == 1 else "are", "no count yet" if count is None else count))
        if index == self._audio_track:
            return
        if self._source is None:
            raise ValueError("switching audio tracks needs a path or bytes source: a file object or a stream "
                             "is read by one playback at a time")
        self._switch_audio(raw, index)

    def _switch_audio(self, raw: _vp.VideoPlayer, index: int) -> None:
        """A new playback of the same file on the same module player, sink and
        texture, at the same position: the texture keeps its picture until
        the new playback writes one, and the state changes in between are
        not told."""
        paused = raw.is_paused
        position = raw.media_time
        stream, _ = _open_source(self._source)
        raw.__init__(stream, self._sink, index, self._loop, True)  # type: ignore[misc]
        self._stream = stream
        self._audio_track = index
        self._switching = True
        self._written = 0
        raw.seek(position)
        if paused:
            raw.pause()

    @property
    def subtitle_tracks(self) -> tuple[SubtitleTrack, ...]:
        """The subtitle tracks: the `subtitles=` file first, then the file's
        own once its headers are read (WebVTT and plain text)."""
        return self._subtitles.tracks(self._live())

    @property
    def subtitle_track(self) -> int | None:
        """The index of the subtitle track shown, None for none."""
        self._live()
        return self._subtitles.selected

    @subtitle_track.setter
    def subtitle_track(self, index: int | None) -> None:
        self._subtitles.select(self._live(), index)

    @property
    def subtitle(self) -> Cue | None:
        """The cue showing now on the chosen track (a Cue), or None; in
        media time, so it follows seeks, pauses and loops."""
        self._live()
        return self._subtitle_now()

    def stats(self) -> Stats:
        """This player's own Stats (not the engine's totals for all players);
        once closed, those it had at close()."""
        if self._raw is None:
            if self._final_stats is None:
                raise ValueError("the player is closed")
            return self._final_stats
        return Stats.from_module(self._raw.playback_statistics)


def _distance(a: str, b: str) -> int:
    """Edits (insert, delete, replace) from a to b."""
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        diagonal, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diagonal + (ca != cb))
    return row[-1]


def _no_attribute(name: str) -> str:
    public = sorted(n for n in dir(Player) if not n.startswith("_"))
    best = min(public, key=lambda n: (_distance(name, n), n))
    if _distance(name, best) <= max(2, len(name) // 3):
        return "'Player' object has no attribute %r; did you mean %r?" % (name, best)
    return "'Player' object has no attribute %r" % name
