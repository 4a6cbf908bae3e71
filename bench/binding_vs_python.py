#!/usr/bin/python3
"""The cost of the engine's script binding against plain Python doing the
same thing in the same run: making and dropping an object, reading and
writing an attribute, calling a method with converted arguments, and
wrapping an object the engine holds.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/binding_vs_python.py
"""
import timeit

import _hosttest
import quaxel
import vell


class PlainTexture:
    """The peer: a Python class with the same attributes and checks."""
    __slots__ = ("width", "height", "ready", "pixels")

    def __init__(self, width, height):
        if not (isinstance(width, int) and isinstance(height, int)) or width < 0 or height < 0:
            raise TypeError("sizes must be non-negative integers")
        self.width, self.height, self.ready = width, height, True
        self.pixels = bytearray(width * height * 4)


class PlainGadget:
    __slots__ = ("level", "numbers_")

    def __init__(self):
        self.level = 0
        self.numbers_ = None

    def set_numbers(self, a, b, c, d, e):
        for value in (a, b, c, d):
            if not isinstance(value, int):
                raise TypeError("an integer is required")
        self.numbers_ = (a, b, c, d, bool(e))


def per_call_ns(statement, number=200_000, **names):
    best = min(timeit.repeat(statement, globals=names, number=number, repeat=5))
    return best / number * 1e9


def main():
    stream = vell.MemoryStream(b"x")
    gadget, plain = _hosttest.Gadget(stream), PlainGadget()
    cases = [
        ("create and drop a 1x1 texture",
         per_call_ns("QuaTextureRes(1, 1)", QuaTextureRes=quaxel.QuaTextureRes),
         per_call_ns("PlainTexture(1, 1)", PlainTexture=PlainTexture)),
        ("read an int field",
         per_call_ns("g.level", g=gadget, number=1_000_000),
         per_call_ns("g.level", g=plain, number=1_000_000)),
        ("write an int field (range checked)",
         per_call_ns("g.level = 5", g=gadget, number=1_000_000),
         per_call_ns("g.level = 5", g=plain, number=1_000_000)),
        ("call with 5 converted arguments",
         per_call_ns("g.set_numbers(1, 2, 3, 4, True)", g=gadget),
         per_call_ns("g.set_numbers(1, 2, 3, 4, True)", g=plain)),
        ("wrap an engine-held object (new wrapper each time)",
         per_call_ns("g.stream", g=_hosttest.Gadget(vell.MemoryStream(b"y"))),
         per_call_ns("PlainGadget()", PlainGadget=PlainGadget)),
    ]
    print(f"{'operation':52} {'binding ns':>11} {'Python ns':>10} {'ratio':>6}")
    for name, ours, peer in cases:
        print(f"{name:52} {ours:11.1f} {peer:10.1f} {ours / peer:6.2f}")
    print("(peer: an equivalent plain Python class with __slots__, same interpreter, same run;"
          " the last row's peer makes a plain object)")


if __name__ == "__main__":
    main()
