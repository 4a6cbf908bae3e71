"""The engine's Python binding, through a small test class (_hosttest.Gadget)
described by the same records as a game module's classes."""
import enum
import gc
import pydoc
import re
import weakref

import pytest

import _hosttest
import quaxel
import vell
from _hosttest import Gadget, GadgetError, Mode

pytestmark = pytest.mark.usefixtures("no_leaks")


@pytest.fixture
def stream():
    return vell.MemoryStream(b"0123456789")


@pytest.fixture
def gadget(stream):
    return Gadget(stream)


@pytest.mark.parametrize("call, message", [
    (lambda s: Gadget(), "Function expects 4 arguments."),
    (lambda s: Gadget(s, None, 0, False, 5), "Function expects 1 arguments (3 optional)."),
    (lambda s: Gadget(5), "Could not match argument 0 to expected type: struct IVellStream."),
    (lambda s: Gadget(s, 7), "Could not match argument 1 to expected type: struct IQuaTextureRes."),
    (lambda s: Gadget(s, s), "Could not match argument 1 to expected type: struct IQuaTextureRes."),
    (lambda s: Gadget(s).fire(1), "Function expects 2 arguments."),
    (lambda s: Gadget(s).numbers(1), "Function expects 0 arguments (0 optional)."),
    (lambda s: Gadget(s).read_stream(), "Function expects 1 argument."),
    (lambda s: Gadget(s).read_stream(1, 2), "Function expects 1 argument (0 optional)."),
    (lambda s: Gadget(stream=s), "_hosttest.Gadget() takes no keyword arguments"),
])
def test_call_wrong_arguments_raise_type_error_with_its_text(stream, call, message):
    with pytest.raises(TypeError) as info:
        call(stream)
    assert str(info.value) == message


def test_init_without_stream_raises_the_value_error_of_its_result():
    with pytest.raises(ValueError, match="^need a valid stream$"):
        Gadget(None)


def test_init_optional_arguments_take_effect(stream):
    texture = quaxel.QuaTextureRes(2, 3)
    gadget = Gadget(stream, texture, 9, True)
    assert gadget.texture is texture
    assert gadget.enabled is True
    assert gadget.numbers()[1] == 9


GOOD_NUMBERS = (1, 2, 3, 4, True)


@pytest.mark.parametrize("index, value, error, text", [
    (0, 2**31, OverflowError, "argument 0 is out of range for a 32-bit signed integer"),
    (0, -2**31 - 1, OverflowError, "argument 0 is out of range for a 32-bit signed integer"),
    (1, -1, OverflowError, "argument 1 is out of range for a 32-bit unsigned integer"),
    (1, 2**32, OverflowError, "argument 1 is out of range for a 32-bit unsigned integer"),
    (2, 2**63, OverflowError, "argument 2 is out of range for a 64-bit signed integer"),
    (3, -1, OverflowError, "argument 3 is out of range for a 64-bit unsigned integer"),
    (3, 2**64, OverflowError, "argument 3 is out of range for a 64-bit unsigned integer"),
    (0, 1.5, TypeError, "argument 0 must be an integer, not float"),
    (2, "7", TypeError, "argument 2 must be an integer, not str"),
    (3, None, TypeError, "argument 3 must be an integer, not NoneType"),
    (4, "yes", TypeError, "argument 4 must be a bool, not str"),
    (4, 1.0, TypeError, "argument 4 must be a bool, not float"),
])
def test_set_numbers_bad_value_raises_and_changes_nothing(gadget, index, value, error, text):
    gadget.set_numbers(*GOOD_NUMBERS)
    arguments = list(GOOD_NUMBERS)
    arguments[index] = value
    with pytest.raises(error, match="^" + re.escape(text) + "$"):
        gadget.set_numbers(*arguments)
    assert gadget.numbers() == GOOD_NUMBERS


class Index:
    """An integer-like object (has __index__), as numpy integers are."""
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("arguments, expected", [
    ((-2**31, 0, -2**63, 0, False), (-2**31, 0, -2**63, 0, False)),
    ((2**31 - 1, 2**32 - 1, 2**63 - 1, 2**64 - 1, True), (2**31 - 1, 2**32 - 1, 2**63 - 1, 2**64 - 1, True)),
    ((True, Index(7), Index(-8), Index(9), 2), (1, 7, -8, 9, True)),
])
def test_set_numbers_range_limits_and_integer_likes_convert(gadget, arguments, expected):
    gadget.set_numbers(*arguments)
    assert gadget.numbers() == expected


@pytest.mark.parametrize("name, value, expected", [
    ("level", -5, -5),
    ("level", 2**31 - 1, 2**31 - 1),
    ("ratio", 0.25, 0.25),
    ("ratio", 3, 3.0),
    ("enabled", True, True),
    ("enabled", 0, False),
    ("big", -2**63, -2**63),
])
def test_attribute_field_written_by_the_engine_reads_back(gadget, name, value, expected):
    setattr(gadget, name, value)
    result = getattr(gadget, name)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("name, value, error", [
    ("level", 2**31, OverflowError),
    ("level", "x", TypeError),
    ("ratio", "x", TypeError),
    ("ratio", 1e39, OverflowError),
    ("enabled", "yes", TypeError),
    ("big", 2**63, OverflowError),
    ("on_tick", 5, TypeError),
    ("on_event", "print", TypeError),
    ("texture", 5, TypeError),
    ("stream", None, AttributeError),
    ("ticks", 1, AttributeError),
])
def test_attribute_bad_value_raises_and_keeps_the_old_value(gadget, name, value, error):
    before = getattr(gadget, name)
    with pytest.raises(error):
        setattr(gadget, name, value)
    assert getattr(gadget, name) == before


def test_attribute_object_setter_names_its_argument_index_and_interface(gadget):
    with pytest.raises(TypeError, match=re.escape(
            "Could not match argument 2 to expected type: struct IQuaTextureRes.")):
        gadget.texture = 5


def test_attribute_cannot_be_deleted(gadget):
    with pytest.raises(AttributeError):
        del gadget.level


def test_object_field_read_by_the_engine_is_scripts_own_object(stream, gadget):
    assert gadget.stream is stream


def test_callback_field_accepts_callable_or_none(gadget):
    assert gadget.on_event is None

    def handler(*args):
        pass
    gadget.on_event = handler
    assert gadget.on_event is handler
    gadget.on_event = None
    assert gadget.on_event is None


def test_callback_status_says_whether_it_was_called_and_the_callee_gets_the_same_object(gadget):
    assert gadget.fire(1, 2) == 1  # not set
    calls = []
    gadget.on_event = lambda *args: calls.append(args)
    assert gadget.fire(3, 4) == 0
    assert len(calls) == 1 and calls[0][0] is gadget and calls[0][1:] == (3, 4)

    def raises(*args):
        raise ValueError("ignored")
    gadget.on_event = raises
    assert gadget.fire(5, 6) == 2  # the error was cleared: nothing is raised here


def test_tick_calls_every_listener_once_with_its_own_object(stream):
    first, second = Gadget(stream), Gadget(stream)
    seen = []
    first.on_tick = seen.append
    second.on_tick = seen.append
    vell.tick()
    vell.tick()
    assert first.ticks == 2 and second.ticks == 2
    assert sorted(map(id, seen)) == sorted([id(first), id(second)] * 2)
    assert first.last_status == 0


def test_wrapper_same_engine_object_is_the_same_python_object_while_held(gadget):
    texture = quaxel.QuaTextureRes(1, 1)
    gadget.texture = texture
    assert gadget.texture is texture
    assert gadget.texture is gadget.texture


def test_wrapper_callback_that_refers_to_its_object_is_collected(stream):
    gadget = Gadget(stream)
    gadget.on_tick = lambda g: gadget.level  # a cycle through the engine object
    gadget.on_event = gadget.fire
    watch = weakref.ref(gadget)
    live = vell.instances()["Gadget"]
    del gadget
    gc.collect()
    assert watch() is None
    assert vell.instances()["Gadget"] == live - 1


def test_enum_is_an_int_enum_with_the_descriptions_as_docs(gadget):
    assert issubclass(Mode, enum.IntEnum)
    assert [(m.name, int(m)) for m in Mode] == [("OFF", 0), ("ON", 1), ("BROKEN", 6)]
    assert Mode.OFF.__doc__ == "Switched off"
    assert Mode.BROKEN.__doc__ == "Out of order"
    gadget.level = 6
    assert gadget.level == Mode.BROKEN and Mode(gadget.level) is Mode.BROKEN
    assert Mode.__module__ == "_hosttest"


def test_exception_is_registered_with_its_base(gadget):
    assert issubclass(GadgetError, RuntimeError)
    assert GadgetError.__module__ == "_hosttest"
    with pytest.raises(GadgetError, match="the gadget failed"):
        gadget.fail()


@pytest.mark.parametrize("kind, error", [
    (1, IndexError), (2, KeyError), (3, AssertionError), (4, AttributeError), (5, EOFError),
    (6, OSError), (7, MemoryError), (8, OSError), (9, OverflowError), (10, RuntimeError),
    (11, TypeError), (12, ValueError), (99, ValueError), (-1, ValueError),
])
def test_call_result_kind_selects_the_standard_exception(gadget, kind, error):
    with pytest.raises(error) as info:
        gadget.raise_kind(kind)
    assert type(info.value) is error
    assert f"error of kind {kind}" in str(info.value)


def test_call_result_kind_zero_is_success(gadget):
    assert gadget.raise_kind(0) is None


def test_weak_texture_becomes_none_when_script_drops_the_texture(gadget, stream):
    texture = quaxel.QuaTextureRes(4, 2)
    other = Gadget(stream)
    gadget.texture = texture
    gadget.texture = texture  # twice: still registered once
    other.texture = texture
    assert gadget.texture_info() == (4, 2, True)
    del texture
    assert gadget.texture is None and other.texture is None
    assert gadget.texture_info() is None
    assert gadget.paint(0x11223344) is False


def test_weak_texture_does_not_keep_the_texture_alive(gadget):
    texture = quaxel.QuaTextureRes(2, 2)
    gadget.texture = texture
    gadget.texture = None
    assert gadget.texture is None
    live = vell.instances()["QuaTextureRes"]
    del texture
    assert vell.instances()["QuaTextureRes"] == live - 1


def test_weak_texture_writes_through_the_engine_interface(gadget):
    texture = quaxel.QuaTextureRes(2, 2)
    gadget.texture = texture
    assert gadget.paint(0x11223344) is True
    assert texture.pixels() == bytes([0x44, 0x33, 0x22, 0x11]) * 4
    assert texture.region_writes == 1


def test_create_refused_storage_raises_memory_error_and_leaves_nothing(stream):
    live = vell.instances().get("Gadget", 0)
    vell.fail_allocations_with_tag("Gadget")
    with pytest.raises(MemoryError, match="Gadget"):
        Gadget(stream)
    vell.clear_allocation_failures()
    assert vell.instances().get("Gadget", 0) == live
    assert vell.memory().get("Gadget", (0,))[0] == 0


def test_create_each_failed_allocation_raises_memory_error_until_none_is_left_to_fail(stream):
    # Fails the first, second, ... tracked allocation of one creation until a
    # creation needs fewer allocations than that and succeeds; the no_leaks
    # fixture then finds nothing left behind by any of the failed ones.
    texture = quaxel.QuaTextureRes(2, 2)
    raised = []
    for n in range(1, 30):
        vell.fail_nth_allocation(n)
        try:
            gadget = Gadget(stream, texture)
        except MemoryError:
            raised.append(n)
            continue
        finally:
            vell.clear_allocation_failures()
        del gadget
        break
    else:
        pytest.fail("every one of 29 failed allocations still failed the creation")
    assert raised == list(range(1, n)), "a failed allocation did not raise MemoryError"
    assert raised, "a creation that allocates nothing cannot show a refused allocation"


def test_failing_stream_gives_the_engine_reader_a_negative_result():
    gadget = Gadget(vell.MemoryStream(b"abc"))
    assert gadget.read_stream(2) == (2, b"ab")
    vell.set_stream_failure(True)
    result, data = gadget.read_stream(1)
    assert result < 0 and data == b""
    vell.set_stream_failure(False)
    gadget.stream.failing = True
    assert gadget.read_stream(1)[0] < 0
    gadget.stream.failing = False
    assert gadget.read_stream(5) == (1, b"c")
    assert gadget.read_stream(5) == (0, b"")


def test_wrapper_type_is_the_base_of_every_engine_type(gadget):
    assert _hosttest.VellWrapper is vell.VellWrapper is quaxel.VellWrapper
    assert isinstance(gadget, vell.VellWrapper)
    assert isinstance(quaxel.QuaTextureRes(1, 1), vell.VellWrapper)
    with pytest.raises(TypeError):
        vell.VellWrapper()


def test_help_and_repr_describe_the_class(gadget):
    assert re.match(r"<_hosttest\.Gadget object at 0x[0-9a-f]+>", repr(gadget))
    text = pydoc.render_doc(Gadget)
    assert "set_numbers(i32, u32, i64, u64, flag)" in text
    assert "An int32 field" in text and "The texture, held weakly" in text


def test_wrapper_object_held_only_by_the_engine_gets_a_wrapper_on_demand():
    gadget = Gadget(vell.MemoryStream(b"xyz"))  # only the gadget holds the stream
    wrappers = vell.live_wrappers()
    stream = gadget.stream
    assert vell.live_wrappers() == wrappers + 1
    assert gadget.stream is stream and stream.read() == b"xyz"
    del stream
    assert vell.live_wrappers() == wrappers
    assert vell.instances()["MemoryStream"] >= 1  # the engine still holds it
    assert gadget.read_stream(1) == (0, b"")       # the same stream: read to its end above


def test_class_without_init_takes_no_arguments():
    token = _hosttest.Token()
    assert isinstance(token, vell.VellWrapper)
    with pytest.raises(TypeError, match=re.escape("_hosttest.Token() takes no arguments")):
        _hosttest.Token(1)
    assert vell.instances()["Token"] == 1
