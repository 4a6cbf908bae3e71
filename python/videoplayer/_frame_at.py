"""frame_at: one picture of a file, for thumbnails and menus."""
from __future__ import annotations

import _videoplayer as _vp

from videoplayer import _errors
from videoplayer._errors import Error
from videoplayer._player import _open_source
from videoplayer._records import NS

_LARGEST_SIDE = 16384


def _size(size: object) -> tuple[int, int]:
    if size is None:
        return 0, 0
    if (not isinstance(size, tuple) or len(size) != 2
            or any(isinstance(side, bool) or not isinstance(side, int) for side in size)):
        raise TypeError("size must be (width, height) in pixels or None, not %r" % (size,))
    width, height = size
    if not (1 <= width <= _LARGEST_SIDE and 1 <= height <= _LARGEST_SIDE):
        raise ValueError("size must be from 1 to %d pixels a side, not %r" % (_LARGEST_SIDE, size))
    return width, height


def frame_at(source: object, seconds: float, size: tuple[int, int] | None = None) -> tuple[int, int, bytes]:
    """The picture showing at `seconds` in `source` (what Player takes: a
    path, bytes, a file object or an engine stream no player reads) as
    (width, height, BGRA8 bytes, rows without gaps), decoded without a
    player and without sound; scaled to `size` = (width, height) when given.
    The file is entered at the key frame before the time, so it costs about
    one key frame's decode plus the pictures up to the time. Past the end it
    is the last picture, before the first picture the first. Waits for the
    stream; raises Error when the file has no picture to give."""
    seconds = _errors.seconds(seconds, "seconds")
    width, height = _size(size)
    stream, name = _open_source(source)
    try:
        return _vp.frame_at(stream, int(round(seconds * NS)), width, height)
    except _vp.VideoPlayerError as e:
        raise Error("no picture from %s: %s" % (name, e)) from None
