"""Player: one file played into a texture, with sound, in float seconds."""
from __future__ import annotations

import errno
import os
import weakref

import quaxel
import vell
import _videoplayer as _vp

from videoplayer import _errors, _sound
from videoplayer._errors import Error
from videoplayer._records import NS, Stats, VideoInfo

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    from collections.abc import Callable

    from videoplayer._sound import Sink

    Stream = vell.FileStream | vell.MemoryStream | vell.ThrottledStream
    Event = tuple[object, ...]  # (handler name, its arguments...)

State = _vp.State
_EBML_MAGIC = b"\x1a\x45\xdf\xa3"
if TYPE_CHECKING:
    _STREAM_TYPES = (vell.FileStream, vell.MemoryStream, vell.ThrottledStream)
else:  # the stream classes this build has
    _STREAM_TYPES = tuple(getattr(vell, n) for n in ("FileStream", "MemoryStream", "ThrottledStream")
                          if hasattr(vell, n))
_EVENTS = ("on_end", "on_loop", "on_error", "on_state")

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


def _open_source(source: object) -> tuple[Stream, str]:
    """The engine stream for `source`: a path, the file's bytes, or a stream."""
    if isinstance(source, _STREAM_TYPES):
        return source, repr(source)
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
    raise TypeError("source must be a path, the file's bytes or an engine stream, not %s" % type(source).__name__)


def _call(me: weakref.ref[Player], method: Callable[..., None], *args: object) -> None:
    # The module's callbacks hold the player weakly: no cycle through the C layer.
    player = me()
    if player is not None:
        method(player, *args)


class Player:
    """Plays one WebM file into `texture`, with its sound.

    source   a path, the file's bytes, or an engine stream (vell.FileStream...)
    sound    True: a free channel of the engine mixer, given back on close();
             False: silent; or an audio sink object (_videoplayer.Ovra2Sink,
             WaveOutAudioSink) the caller made
    loop     replay from the start at the end, for ever (on_loop each time)
    start    where to begin, in seconds
    volume   0 to 1, for the engine mixer's channel
    paused   made paused: play() starts it
    texture  False: pictures are timed, shown and counted as usual but
             written into no texture (a run that looks at none of them)

    Run videoplayer.tick() once per engine frame; the events are plain
    callables: on_end(), on_loop(pass_number), on_error(reason), on_state(state).
    """

    on_end: Callable[[], object] | None
    """Called once per play-through when it reaches the end."""
    on_loop: Callable[[int], object] | None
    """Called with the pass number (1, 2, ...) each time a looped file starts again."""
    on_error: Callable[[str], object] | None
    """Called once with the reason when playback fails."""
    on_state: Callable[[State], object] | None
    """Called with the new State at each change."""
    _volume: float
    name: str
    """What is played: the path, "N bytes", or the stream's repr."""

    def __init__(self, source: object, *, sound: object = True, loop: bool = False, start: float = 0.0,
                 volume: float = 1.0, paused: bool = False, texture: bool = True) -> None:
        self._raw: _vp.VideoPlayer | None = None
        self._channel: int | None = None
        loop = _errors.flag(loop, "loop")
        paused = _errors.flag(paused, "paused")
        texture = _errors.flag(texture, "texture")
        start = _errors.seconds(start, "start")
        volume = _errors.volume(volume)
        if sound not in (True, False) and not isinstance(sound, _sound._SINK_TYPES or ()):
            _sound.make_sink(sound)  # raises the TypeError
        self._stream: Stream | None
        self._stream, self.name = _open_source(source)
        self._sink: Sink | None
        self._sink, self._channel = _sound.make_sink(sound)
        self._release = weakref.finalize(self, _sound.release_channel, self._channel)
        try:
            raw = _vp.VideoPlayer(self._stream, self._sink, 0, loop)
        except (MemoryError, ValueError, RuntimeError) as e:
            self._drop()
            raise Error("cannot play %s: %s" % (self.name, e)) from None
        self._raw = raw
        self._loop = loop
        self._texture: quaxel.QuaTextureRes | None = None
        self._error: str | None = None
        self._pending: list[Event] = []  # events waiting for dispatch_events
        self._ended = False       # on_end given for this play-through
        self._pass = 0            # loop passes completed
        self._stopped = False
        self.on_end = self.on_loop = self.on_error = self.on_state = None
        me = self._me = weakref.ref(self)
        raw.on_state_change = lambda _: _call(me, Player._raw_state)
        raw.on_error = lambda _: _call(me, Player._raw_error)
        if texture:
            raw.on_create_textures = lambda _, w, h: _call(me, Player._make_texture, w, h)
        self.volume = volume
        if start:
            raw.seek(int(round(start * NS)))
        if paused:
            raw.pause()
        if loop:
            _attention.add(self._me)

    # -- events --------------------------------------------------------------
    def __setattr__(self, name: str, value: object) -> None:
        if name in _EVENTS:
            _errors.callback(value, name)
        object.__setattr__(self, name, value)

    def _raw_state(self) -> None:
        _attention.add(self._me)
        state = State(self._live().state)
        self._pending.append(("on_state", state))
        if state == State.DONE and not self._ended and not self._failed():
            self._ended = True
            self._pending.append(("on_end",))

    def _raw_error(self) -> None:
        try:
            self._live().validate()
            reason = "playback failed"
        except _vp.VideoPlayerError as e:
            reason = str(e)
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
            duration = self._raw.duration
            if duration:
                passes = self._raw.media_time // duration
                while self._pass < passes:
                    self._pass += 1
                    self._pending.append(("on_loop", self._pass))
        while self._pending:
            event = self._pending.pop(0)
            handler: Callable[..., object] | None = getattr(self, str(event[0]))
            if handler is not None:
                handler(*event[1:])
        if not self._loop:
            _attention.discard(self._me)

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
            raise Error(self._error or "playback failed")
        return raw

    def _failed(self) -> bool:
        """Playback ended on its failure with nothing shown."""
        raw = self._live()
        return (self._error is not None and raw.state == State.DONE
                and not raw.playback_statistics["picturesShown"])

    def play(self) -> None:
        """Starts or resumes; after the end or stop(), plays from the start."""
        raw = self._playable()
        if raw.state == State.DONE:
            self._restart(0.0)
        if raw.is_paused:
            raw.resume()
        self._stopped = False

    def pause(self) -> None:
        """Pauses; play() resumes from here."""
        raw = self._playable()
        if not raw.is_paused:
            raw.pause()

    def stop(self) -> None:
        """Pauses and goes back to the start; play() plays from there."""
        raw = self._playable()
        if not raw.is_paused:
            raw.pause()
        self._restart(0.0)
        self._stopped = True

    def seek(self, seconds: float) -> None:
        """Goes to `seconds` from the start (of this pass, for a looped file).
        Beyond the end: at the end. The last seek asked for wins."""
        seconds = _errors.seconds(seconds, "seek time")
        self._playable()
        self._restart(seconds)

    def _restart(self, seconds: float) -> None:
        raw = self._live()
        base = 0
        if self._loop and raw.duration:
            base = self._pass * raw.duration
        self._ended = False
        raw.seek(base + int(round(seconds * NS)))

    def close(self) -> None:
        """Lets go of the file, the sound channel and the texture; the engine
        tears the playback down on its next frames. Safe to call twice."""
        if self._raw is not None:
            raw = self._raw
            raw.on_state_change = raw.on_error = raw.on_create_textures = None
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

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._raw is None:
            return "<videoplayer.Player %s, closed>" % self.name
        return "<videoplayer.Player %s, %s at %.3f s>" % (self.name, self.state.name, self.time)

    # -- what it is doing ----------------------------------------------------
    @property
    def closed(self) -> bool:
        """Whether close() was called."""
        return self._raw is None

    @property
    def state(self) -> State:
        """The playback state, a videoplayer.State."""
        return State(self._live().state)

    @property
    def paused(self) -> bool:
        """Whether it is paused (stop() and paused=True included)."""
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
        """The reason playback failed, or None."""
        self._live()
        return self._error

    @property
    def loop(self) -> bool:
        """Whether it replays from the start at the end."""
        return self._loop

    def _in_pass(self, ns: int) -> float:
        if self._loop:
            duration = self._live().duration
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
        """0 to 1: the gain of the player's mixer channel (read and write)."""
        return self._volume

    @volume.setter
    def volume(self, value: float) -> None:
        value = _errors.volume(value)
        if isinstance(self._sink, _sound._SINK_TYPES[:1]) and hasattr(self._sink, "volume"):
            self._sink.volume = value
        elif value != 1.0 and self._sink is not None:
            raise ValueError("this sink has no volume: use sound=True for the engine mixer")
        object.__setattr__(self, "_volume", value)

    @property
    def channel(self) -> int | None:
        """The engine mixer channel this player holds, or None."""
        return self._channel

    @property
    def video_info(self) -> VideoInfo | None:
        """A VideoInfo once the headers are read, None before; raises Error
        when the file could not be read."""
        raw = self._live()
        if self._failed():
            raise Error(self._error or "playback failed")
        if raw.state <= State.PARSING_METADATA:
            return None
        try:
            return VideoInfo.from_module(raw.get_video_info())
        except _vp.VideoPlayerError as e:
            if raw.state == State.DONE:
                raise Error(str(e)) from None
            return None

    def stats(self) -> Stats:
        """This player's own Stats (not the engine's totals for all players)."""
        return Stats.from_module(self._live().playback_statistics)
