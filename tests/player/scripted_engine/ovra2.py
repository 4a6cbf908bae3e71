"""A scripted stand-in for the engine's audio module: the device has played
exactly as far as the player on the channel says."""
CHANNEL_COUNT = 4
_played = {}  # channel -> media time in ns
_kind = ""


def open_device(device_name):
    global _kind
    _kind = "null" if device_name in ("auto", "null") else device_name.split(":")[0]
    return True


def device_kind():
    return _kind


def close_device():
    pass


def position(channel):
    return int(_played.get(channel, 0) * 2 * 48000 // 1000000000)


def GetDirectSoundPtr():
    return 1


def GetStreamPositionPtr():
    return 2
