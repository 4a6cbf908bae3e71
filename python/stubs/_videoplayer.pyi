"""The C layer: the player, the two sound sinks, the State enumeration and
the module's exception. Times are integer nanoseconds."""

import enum
from collections.abc import Callable
from typing import final

import quaxel
import vell

VellWrapper = vell.VellWrapper

_Stream = vell.FileStream | vell.MemoryStream | vell.ThrottledStream

class State(enum.IntEnum):
    UNINITIALIZED = 0
    PARSING_METADATA = 1
    INITIAL_BUFFERING = 2
    PLAYING = 3
    BUFFERING = 4
    FINISHING_BUFFERING = 5
    DONE = 6

class VideoPlayerError(RuntimeError): ...

@final
class Ovra2Sink(vell.VellWrapper):
    volume: float
    def __init__(self, audio_function: int, audio_position_function: int, channel: int, /) -> None: ...

@final
class WaveOutAudioSink(vell.VellWrapper): ...

@final
class VideoPlayer(vell.VellWrapper):
    # Positional only; the defaults are None, 0 and False.
    def __init__(self, stream: _Stream | None, audio_sink: Ovra2Sink | WaveOutAudioSink | None = ...,
                 audio_stream: int = ..., looped: bool = ..., /) -> None: ...
    def pause(self) -> None: ...
    def resume(self) -> None: ...
    def seek(self, time: int, /) -> None: ...
    def get_video_info(self) -> dict[str, int]: ...
    def validate(self) -> None: ...
    def clear_textures(self) -> None: ...
    @property
    def state(self) -> int: ...
    @property
    def is_paused(self) -> bool: ...
    @property
    def bgra_texture(self) -> quaxel.QuaTextureRes | None: ...
    @bgra_texture.setter
    def bgra_texture(self, value: quaxel.QuaTextureRes | None) -> None: ...
    @property
    def media_time(self) -> int: ...
    @property
    def duration(self) -> int: ...
    @property
    def downloaded_media_time(self) -> int: ...
    @property
    def audio_sink(self) -> Ovra2Sink | WaveOutAudioSink | None: ...
    on_state_change: Callable[[VideoPlayer], object] | None
    on_error: Callable[[VideoPlayer], object] | None
    on_create_textures: Callable[[VideoPlayer, int, int], object] | None
    @property
    def picture_time(self) -> int | None: ...
    @property
    def playback_statistics(self) -> dict[str, int]: ...
