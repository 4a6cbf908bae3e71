"""videoplayer: WebM playback for engine scripts.

    import vell, videoplayer
    with videoplayer.Player("intro.webm", loop=True) as player:
        player.on_end = lambda: print("done")
        while not player.done:
            videoplayer.tick()          # one engine frame
            draw(player.texture)        # a quaxel.QuaTextureRes, or None

Times are float seconds. Sound goes to a free channel of the engine mixer
unless `sound=False` or a sink object is given. Errors are the standard
exceptions (TypeError, ValueError, FileNotFoundError, IsADirectoryError) or
`videoplayer.Error` with a one-line reason. The C layer is `_videoplayer`.
"""
from videoplayer._errors import Error
from videoplayer._frame_at import frame_at
from videoplayer._player import Player, dispatch_events, tick
from videoplayer._records import AudioTrack, Stats, VideoInfo
from videoplayer._subtitles import Cue, SubtitleTrack, parse_webvtt
from videoplayer._sound import CHANNEL_COUNT, channels_in_use

import _videoplayer as _vp

State = _vp.State

__all__ = ["Player", "Error", "State", "Stats", "VideoInfo", "AudioTrack", "Cue", "SubtitleTrack", "parse_webvtt", "frame_at", "tick", "dispatch_events", "CHANNEL_COUNT", "channels_in_use"]
