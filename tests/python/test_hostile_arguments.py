"""Every method and attribute of the host's classes, called with hostile
values: each call either works or raises a Python exception with a text;
nothing crashes, hangs or leaks (the sanitizer builds run this too)."""
import itertools
import random

import pytest

import _hosttest
import quaxel
import vell

pytestmark = pytest.mark.usefixtures("no_leaks")

VALUES = [None, 0, -1, 1, 3, 2**31, -2**31 - 1, 2**64, 1.5, float("nan"), "", "x", b"",
          bytes(64), bytearray(8), object(), [], True]
ERRORS = (TypeError, ValueError, OverflowError, OSError, IndexError, MemoryError, RuntimeError,
          KeyError, AssertionError, EOFError,  # raise_kind raises each standard kind
          AttributeError)


def objects(data_file):
    path = data_file("sample.webm")
    texture = quaxel.QuaTextureRes(3, 2)
    stream = vell.MemoryStream(b"0123456789")
    gadget = _hosttest.Gadget(stream, texture)
    return [
        vell.FileStream(path),
        stream,
        vell.ThrottledStream(path, 10**12),  # everything has arrived: reads never wait
        texture,
        gadget,
        _hosttest.Token(),
    ]


def methods(obj):
    for name in dir(type(obj)):
        if name.startswith("__") and name not in ("__init__", "__repr__"):
            continue
        attribute = getattr(type(obj), name)
        if type(attribute).__name__ == "method_descriptor":
            yield name


def attributes(obj):
    for name in dir(type(obj)):
        if type(getattr(type(obj), name)).__name__ == "getset_descriptor":
            yield name


def argument_lists():
    yield ()
    for n in (1, 2):
        yield from itertools.product(VALUES, repeat=n)
    rng = random.Random(9)
    for n in range(3, 7):
        for _ in range(150):
            yield tuple(rng.choice(VALUES) for _ in range(n))


def test_methods_hostile_arguments_raise_or_work(data_file, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # save_png("x") writes here
    calls = 0
    for obj in objects(data_file):
        for name in methods(obj):
            method = getattr(obj, name)
            for arguments in argument_lists():
                try:
                    method(*arguments)
                except ERRORS as error:
                    assert str(error), f"{type(obj).__name__}.{name}{arguments!r}: empty message"
                calls += 1
                vell.set_stream_failure(False)
    assert calls > 5000


def test_attributes_hostile_values_raise_or_work(data_file):
    for obj in objects(data_file):
        for name in attributes(obj):
            getattr(obj, name)
            for value in VALUES:
                try:
                    setattr(obj, name, value)
                except ERRORS as error:
                    assert str(error)
                getattr(obj, name)
