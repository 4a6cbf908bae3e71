"""A scripted stand-in for the engine's audio module."""


def open_device(name):
    return "null" if name == "auto" else name


def GetDirectSoundPtr():
    return 1


def GetStreamPositionPtr():
    return 2
