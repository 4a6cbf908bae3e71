"""A scripted stand-in for the engine's audio module: the device has played
exactly as far as the player on the channel says."""
from _scripted_device import ScriptedDevice

CHANNEL_COUNT = 4
_played = {}  # channel -> media time in ns
_device = ScriptedDevice()
open_device = _device.open_device
device_kind = _device.device_kind
close_device = _device.close_device


def position(channel, /):
    return int(_played.get(channel, 0) * 2 * 48000 // 1000000000)


def GetDirectSoundPtr():
    return 1


def GetStreamPositionPtr():
    return 2
