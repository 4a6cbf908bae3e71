"""A scripted stand-in for the host's wave output."""
_kind = ""


def open_device(device_name):
    global _kind
    _kind = "null" if device_name in ("auto", "null") else device_name.split(":")[0]
    return True


def device_kind():
    return _kind


def close_device():
    pass
