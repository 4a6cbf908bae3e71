"""Player: one file played into a texture, with sound, in float seconds."""
import errno
import os
import weakref

import quaxel
import vell
import _videoplayer as _vp

from videoplayer import _errors, _sound
from videoplayer._errors import Error
from videoplayer._records import NS, Stats, VideoInfo

State = _vp.State
_EBML_MAGIC = b"\x1a\x45\xdf\xa3"
_STREAM_TYPES = tuple(getattr(vell, n) for n in ("FileStream", "MemoryStream", "ThrottledStream") if hasattr(vell, n))
_EVENTS = ("on_end", "on_loop", "on_error", "on_state")

# Players with something for dispatch_events: events waiting, or a loop to
# watch. A frame of players without either costs one test; the frame after
# a picture upload runs on cold caches, where every line of Python counts.
# Weak references, in a plain set: testing it is one C call.
_attention = set()


def tick():
    """Runs one engine frame (vell.tick()) and then the players' events."""
    vell.tick()
    dispatch_events()


def dispatch_events():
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


def _open_source(source):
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
    rate     playback speed, 0.25 to 4.0: the sound keeps its pitch, the
             pictures follow, `time` stays media time; changeable as
             player.rate while playing

    Run videoplayer.tick() once per engine frame; the events are plain
    callables: on_end(), on_loop(pass_number), on_error(reason), on_state(state).
    """

    def __init__(self, source: object, *, sound: object = True, loop: bool = False, start: float = 0.0,
                 volume: float = 1.0, paused: bool = False, texture: bool = True, rate: float = 1.0) -> None:
        self._raw = None
        self._channel = None
        loop = _errors.flag(loop, "loop")
        paused = _errors.flag(paused, "paused")
        texture = _errors.flag(texture, "texture")
        start = _errors.seconds(start, "start")
        volume = _errors.volume(volume)
        rate = _errors.rate(rate)
        if sound not in (True, False) and not isinstance(sound, _sound._SINK_TYPES or ()):
            _sound.make_sink(sound)  # raises the TypeError
        self._stream, self.name = _open_source(source)
        self._sink, self._channel = _sound.make_sink(sound)
        self._release = weakref.finalize(self, _sound.release_channel, self._channel)
        try:
            raw = _vp.VideoPlayer(self._stream, self._sink, 0, loop)
        except (MemoryError, ValueError, RuntimeError) as e:
            self._drop()
            raise Error("cannot play %s: %s" % (self.name, e)) from None
        self._raw = raw
        self._loop = loop
        self._texture = None
        self._error = None
        self._pending = []        # events waiting for dispatch_events
        self._ended = False       # on_end given for this play-through
        self._pass = 0            # loop passes completed
        self._stopped = False
        self.on_end = self.on_loop = self.on_error = self.on_state = None
        me = self._me = weakref.ref(self)
        raw.on_state_change = lambda _: me() and me()._raw_state()
        raw.on_error = lambda _: me() and me()._raw_error()
        if texture:
            raw.on_create_textures = lambda _, w, h: me() and me()._make_texture(w, h)
        self.volume = volume
        self.rate = rate
        if start:
            raw.seek(int(round(start * NS)))
        if paused:
            raw.pause()
        if loop:
            _attention.add(self._me)

    # -- events --------------------------------------------------------------
    def __setattr__(self, name, value):
        if name in _EVENTS:
            _errors.callback(value, name)
        object.__setattr__(self, name, value)

    def _raw_state(self):
        _attention.add(self._me)
        state = State(self._raw.state)
        self._pending.append(("on_state", state))
        if state == State.DONE and not self._ended and not self._failed():
            self._ended = True
            self._pending.append(("on_end",))

    def _raw_error(self):
        try:
            self._raw.validate()
            reason = "playback failed"
        except _vp.VideoPlayerError as e:
            reason = str(e)
        self._error = reason
        self._pending.append(("on_error", reason))
        _attention.add(self._me)

    def _make_texture(self, width, height):
        # The player owns its texture; the module holds it only weakly.
        self._texture = quaxel.QuaTextureRes(width, height)
        self._raw.bgra_texture = self._texture

    def _dispatch(self):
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
            handler = getattr(self, event[0])
            if handler is not None:
                handler(*event[1:])
        if not self._loop:
            _attention.discard(self._me)

    # -- commands ------------------------------------------------------------
    def _live(self):
        if self._raw is None:
            raise ValueError("the player is closed")
        return self._raw

    def _playable(self):
        # A failure that ended playback is final; one the module plays on
        # through (sound it cannot decode) leaves the commands working.
        raw = self._live()
        if self._failed():
            raise Error(self._error)
        return raw

    def _failed(self):
        """Playback ended on its failure with nothing shown."""
        raw = self._raw
        return (self._error is not None and raw.state == State.DONE
                and not raw.playback_statistics["picturesShown"])

    def play(self):
        """Starts or resumes; after the end or stop(), plays from the start."""
        raw = self._playable()
        if raw.state == State.DONE:
            self._restart(0.0)
        if raw.is_paused:
            raw.resume()
        self._stopped = False

    def pause(self):
        raw = self._playable()
        if not raw.is_paused:
            raw.pause()

    def stop(self):
        """Pauses and goes back to the start; play() plays from there."""
        raw = self._playable()
        if not raw.is_paused:
            raw.pause()
        self._restart(0.0)
        self._stopped = True

    def seek(self, seconds):
        """Goes to `seconds` from the start (of this pass, for a looped file).
        Beyond the end: at the end. The last seek asked for wins."""
        seconds = _errors.seconds(seconds, "seek time")
        self._playable()
        self._restart(seconds)

    def _restart(self, seconds):
        raw = self._raw
        base = 0
        if self._loop and raw.duration:
            base = self._pass * raw.duration
        self._ended = False
        raw.seek(base + int(round(seconds * NS)))

    def close(self):
        """Lets go of the file, the sound channel and the texture; the engine
        tears the playback down on its next frames. Safe to call twice."""
        if self._raw is not None:
            raw = self._raw
            raw.on_state_change = raw.on_error = raw.on_create_textures = None
            self._raw = None
            _attention.discard(self._me)
        self._texture = None
        self._drop()

    def _drop(self):
        self._sink = None
        self._stream = None
        self._release()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        if self._raw is None:
            return "<videoplayer.Player %s, closed>" % self.name
        return "<videoplayer.Player %s, %s at %.3f s>" % (self.name, self.state.name, self.time)

    # -- what it is doing ----------------------------------------------------
    @property
    def closed(self):
        return self._raw is None

    @property
    def state(self):
        return State(self._live().state)

    @property
    def paused(self):
        return self._live().is_paused

    @property
    def playing(self):
        """Neither paused, stopped, finished nor failed (buffering counts as playing)."""
        raw = self._live()
        return not raw.is_paused and raw.state != State.DONE

    @property
    def done(self):
        """At the end (after a failure too; `error` says why). Sound that
        cannot play leaves the pictures playing until then."""
        return self._live().state == State.DONE

    @property
    def error(self):
        """The reason playback failed, or None."""
        self._live()
        return self._error

    @property
    def loop(self):
        return self._loop

    def _in_pass(self, ns):
        if self._loop:
            duration = self._raw.duration
            if duration:
                ns %= duration
        return ns / NS

    @property
    def time(self):
        """Where the playback is, in seconds (within the pass, when looped)."""
        return self._in_pass(self._live().media_time)

    @property
    def frame_time(self):
        """The time of the picture now in `texture`, or None before the first."""
        t = self._live().picture_time
        return None if t is None else self._in_pass(t)

    @property
    def duration(self):
        """In seconds; None until the headers are read, and for a live file."""
        d = self._live().duration
        return d / NS if d else None

    @property
    def buffered(self):
        """How far the file has been read, in seconds."""
        raw = self._live()
        t, d = raw.downloaded_media_time, raw.duration
        return (min(t, d) if d else t) / NS

    @property
    def loops(self):
        """Passes completed so far (looped files)."""
        self._live()
        return self._pass

    @property
    def texture(self):
        """The quaxel.QuaTextureRes holding the picture (BGRA8), made at the
        picture's size and made anew when it changes; None before the first."""
        self._live()
        return self._texture

    @property
    def volume(self):
        return self._volume

    @volume.setter
    def volume(self, value):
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
    def channel(self):
        """The engine mixer channel this player holds, or None."""
        return self._channel

    @property
    def video_info(self):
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

    def stats(self):
        """This player's own Stats (not the engine's totals for all players)."""
        return Stats.from_module(self._live().playback_statistics)
