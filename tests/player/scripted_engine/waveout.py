"""A scripted stand-in for the host's wave output."""
_kind = ""


def open_device(spec):
    global _kind
    _kind = "null" if spec in ("auto", "null") else spec.split(":")[0]
    return True


def device_kind():
    return _kind


def close_device():
    pass
