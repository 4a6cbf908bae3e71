"""Sound for the players: a channel of the engine mixer each, chosen here and
given back when the player closes, or a sink object the caller made."""
from __future__ import annotations

import _videoplayer as _vp

from videoplayer._errors import Error

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    from types import ModuleType

    Sink = _vp.Ovra2Sink | _vp.WaveOutAudioSink

_ovra2: ModuleType | None
try:
    import ovra2 as _ovra2
except ImportError:  # a build without the engine mixer
    _ovra2 = None

CHANNEL_COUNT: int = getattr(_ovra2, "CHANNEL_COUNT", 0) if hasattr(_vp, "Ovra2Sink") else 0
if TYPE_CHECKING:
    _SINK_TYPES = (_vp.Ovra2Sink, _vp.WaveOutAudioSink)
else:  # the sink classes this build has
    _SINK_TYPES = tuple(getattr(_vp, name) for name in ("Ovra2Sink", "WaveOutAudioSink") if hasattr(_vp, name))

_in_use: set[int] = set()
# Channels are handed out round robin, so that a new player does not take
# the channel of one whose sink the engine is still tearing down.
_next = [0]


def channels_in_use() -> frozenset[int]:
    """The mixer channels players of this package hold now."""
    return frozenset(_in_use)


def _take_channel() -> tuple[Sink, int]:
    """(sink, channel) on a free channel. A channel that the mixer refuses
    (held by a sink made outside this package) is passed over."""
    assert _ovra2 is not None
    refused: ValueError | None = None
    for step in range(CHANNEL_COUNT):
        channel = (_next[0] + step) % CHANNEL_COUNT
        if channel in _in_use:
            continue
        try:
            sink = _vp.Ovra2Sink(_ovra2.GetDirectSoundPtr(), _ovra2.GetStreamPositionPtr(), channel)
        except ValueError as e:
            refused = e
            continue
        _in_use.add(channel)
        _next[0] = (channel + 1) % CHANNEL_COUNT
        return sink, channel
    detail = " (%s)" % refused if refused else ""
    raise Error("all %d sound channels of the engine mixer are in use%s: close a player, or pass sound=False"
                % (CHANNEL_COUNT, detail))


def release_channel(channel: int | None) -> None:
    """Gives a player's channel back (None: it held none)."""
    if channel is None:
        return
    _in_use.discard(channel)


def make_sink(sound: object) -> tuple[Sink | None, int | None]:
    """(sink or None, channel or None) for the `sound` argument of Player."""
    if sound is False or sound is None:
        return None, None
    if sound is True:
        if not CHANNEL_COUNT:
            raise Error("the engine mixer (ovra2) is not built here: pass sound=False")
        return _take_channel()
    if _SINK_TYPES and isinstance(sound, _SINK_TYPES):
        return sound, None
    raise TypeError("sound must be True, False or an audio sink (_videoplayer.Ovra2Sink or WaveOutAudioSink), "
                    "not %s" % type(sound).__name__)
