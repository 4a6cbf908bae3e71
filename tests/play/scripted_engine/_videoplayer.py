"""A scripted stand-in for _videoplayer: a player whose media clock advances
1/60 s per engine frame and whose pictures (25 a second) are solid colours
with a known alpha. A file named *sizechange* halves its picture size after
its first second; a file that does not start with the EBML magic fails as the
module reports unreadable headers."""
import enum
import weakref

import vell

_FRAME_NS = 40000000
_TICK_NS = 1000000000 // 60


class State(enum.IntEnum):
    UNINITIALIZED = 0
    PARSING_METADATA = 1
    INITIAL_BUFFERING = 2
    PLAYING = 3
    BUFFERING = 4
    FINISHING_BUFFERING = 5
    DONE = 6


class VideoPlayerError(RuntimeError):
    pass


def _picture(index, width, height):
    colour = bytes([(index * 37) % 256, (index * 91) % 256, (index * 13) % 256, 255 if index % 2 else 128])
    return colour * (width * height)


class VideoPlayer:
    def __init__(self, stream, audio_sink=None, audio_stream=0, looped=False, accept_matroska=False, /):
        self.stream, self.audio_sink, self.looped = stream, audio_sink, looped
        self.video_codec_id, self.audio_codec_id = "V_VP8", ""
        self.on_state_change = self.on_error = self.on_create_textures = None
        self._texture = None
        self._uploaded = -1
        self._error = None
        self.state = State.PARSING_METADATA
        self._reported = -1
        self.media_time = 0
        self.is_paused = False
        self.duration = 2000000000
        self.downloaded_media_time = self.duration
        self.loop_duration = self.duration if looped else 0
        self.start_lead, self.start_lead_by_arrival = 0, False
        self._frames = 0
        self._written = 0
        self._shown = 0
        self.picture_time = None
        me = weakref.ref(self)
        self._listener = lambda: me() and me()._tick()
        vell._listeners.append(self._listener)
        vell._instances["VideoPlayer"] = vell._instances.get("VideoPlayer", 0) + 1
        if not stream.data.startswith(b"\x1a\x45\xdf\xa3"):
            self._error = "video stream is invalid (could not read metadata)"
            self.state = State.DONE

    def __del__(self):
        vell._listeners.remove(self._listener)
        vell._instances["VideoPlayer"] -= 1
        vell._stats["VideoPlayer/destructorTime"] = vell._stats.get("VideoPlayer/destructorTime", 0) + 250

    @property
    def playback_statistics(self):
        counts = dict.fromkeys(["picturesShownLate", "picturesDroppedByDecoder", "picturesDroppedByConverter",
                                "picturesDroppedByController", "initialBufferingTime", "rebufferings",
                                "rebufferingTime"], 0)
        counts["picturesShown"] = self._shown
        counts["picturesWritten"] = self._written
        if self.audio_sink is not None and self._shown:
            counts["largestPictureToSoundGap"] = 0
        return counts

    @property
    def bgra_texture(self):
        return self._texture() if self._texture else None

    @bgra_texture.setter
    def bgra_texture(self, texture):
        self._texture = weakref.ref(texture) if texture is not None else None
        self._uploaded = -1
        self.picture_time = None

    def pause(self):
        self.is_paused = True

    def resume(self):
        self.is_paused = False

    def seek(self, time, /):
        self.media_time = min(time, self.duration)
        self.state = State.PLAYING

    def get_video_info(self):
        if self._error:
            raise VideoPlayerError(self._error)
        if self.state == State.PARSING_METADATA:
            raise VideoPlayerError("video information is not yet parsed")
        w, h = self._size(0)
        return {"width": w, "height": h, "hasAlpha": 1, "videoCodec": 1, "audioCodec": 1, "audioChannels": 2,
                "audioRate": 48000}

    def validate(self):
        if self._error:
            raise VideoPlayerError(self._error)

    def _size(self, index):
        big = index * _FRAME_NS < 1000000000 or "sizechange" not in self.stream.path
        return (64, 48) if big else (32, 24)

    def _tick(self):
        self._frames += 1
        if self._error:
            if self._reported != -2 and self.on_error:
                self._reported = -2
                self.on_error(self)
            return
        if self._frames == 2:
            self.state = State.INITIAL_BUFFERING
        if self._frames == 3:
            self.state = State.PLAYING
            vell._log.append(("_videoplayer", "Main", 0, "scripted: playing"))
        if self.state == State.PLAYING and not self.is_paused:
            self.media_time += _TICK_NS
            if self.media_time >= self.duration:
                self.media_time = self.duration
                self.state = State.DONE
            if isinstance(self.audio_sink, Ovra2Sink):
                import ovra2
                ovra2._played[self.audio_sink.channel] = self.media_time
        if self.state != self._reported:
            self._reported = self.state
            if self.on_state_change:
                self.on_state_change(self)
        if self.state < State.PLAYING:
            return
        index = min(self.media_time // _FRAME_NS, self.duration // _FRAME_NS - 1)
        if index == self._uploaded:
            return
        w, h = self._size(index)
        tex = self.bgra_texture
        if (tex is None or (tex.width, tex.height) != (w, h)) and self.on_create_textures:
            self.on_create_textures(self, w, h)
            tex = self.bgra_texture
        if tex is not None and (tex.width, tex.height) == (w, h):
            tex.write_region(0, 0, w, h, _picture(index, w, h))
            self._written += 1
            self.picture_time = index * _FRAME_NS
        self._shown += 1  # with a texture or not, as the module counts
        self._uploaded = index


class Ovra2Sink:
    def __init__(self, audio_function, audio_position_function, channel, /):
        self.volume = 1.0
        self.channel = channel


class WaveOutAudioSink:
    pass
