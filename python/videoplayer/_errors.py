"""The package's exception and the argument checks every call shares."""
from __future__ import annotations

import math

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    from collections.abc import Callable


class Error(RuntimeError):
    """Playback failed; str(error) is the reason in one line."""


def seconds(value: object, what: str) -> float:
    """A time argument as float seconds >= 0: TypeError for a non-number
    (bool included), ValueError for a negative, NaN or infinite one."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("%s must be a number of seconds, not %s" % (what, type(value).__name__))
    value = float(value)
    if not math.isfinite(value) or value < 0:
        raise ValueError("%s must be a finite number of seconds >= 0, not %r" % (what, value))
    return value


def volume(value: object) -> float:
    """A volume argument as a float from 0 to 1."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("volume must be a number from 0 to 1, not %s" % type(value).__name__)
    value = float(value)
    if not 0.0 <= value <= 1.0:  # NaN fails too
        raise ValueError("volume must be from 0 to 1, not %r" % value)
    return value


def rate(value: object) -> float:
    """A playback speed: TypeError for a non-number (bool included),
    ValueError outside 0.25 to 4.0 (NaN included)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("rate must be a number from 0.25 to 4.0, not %s" % type(value).__name__)
    speed = float(value)
    if not 0.25 <= speed <= 4.0:
        raise ValueError("rate must be from 0.25 to 4.0, not %r" % value)
    return speed


def flag(value: object, what: str) -> bool:
    """A flag argument: True, False, 1 or 0."""
    if not isinstance(value, (bool, int)) or isinstance(value, int) and value not in (0, 1):
        raise TypeError("%s must be True or False, not %r" % (what, value))
    return bool(value)


def callback(value: object, what: str) -> Callable[..., object] | None:
    """An event handler argument: a callable or None."""
    if value is not None and not callable(value):
        raise TypeError("%s must be a callable or None, not %s" % (what, type(value).__name__))
    return value
