"""Shared fixtures of the Python tests.

The engine modules come from the build's python/ directory (PYTHONPATH, set
by CTest); run one file by hand with
    PYTHONPATH=build/release/python /usr/bin/python3 -m pytest -q tests/python/FILE
"""
import gc
import importlib.abc
import os
import sys

import pytest

# The CMake target that builds each extension module the tests import.
MODULE_TARGETS = {
    "vell": "vell_pymodule",
    "quaxel": "quaxel_pymodule",
    "ovra2": "ovra2_python",
    "waveout": "waveout_python",
    "_videoplayer": "videoplayer_pymodule",
    "_hosttest": "hosttest_pymodule",
}


class _NotBuiltFinder(importlib.abc.MetaPathFinder):
    """Consulted last: an engine module that no path entry holds is one the
    build has not made, and the import fails saying which target makes it."""

    def find_spec(self, name, path=None, target=None):
        if name not in MODULE_TARGETS:
            return None
        paths = os.environ.get("PYTHONPATH", "") or "(PYTHONPATH is not set)"
        raise ModuleNotFoundError(
            f"{name} is not built: cmake --build build/<build> --target {MODULE_TARGETS[name]} "
            f"(looked in {paths})", name=name)


sys.meta_path.append(_NotBuiltFinder())

import vell  # noqa: E402  (after the finder, so that a missing vell says what to build)

DATA_DIR = os.environ.get("VP_TEST_DATA_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), os.pardir, "data")


@pytest.fixture
def data_dir():
    """The directory of the committed media fixtures (tests/data)."""
    return DATA_DIR


@pytest.fixture
def data_file():
    """data_file("sample.webm") -> its path."""
    return lambda name: os.path.join(DATA_DIR, name)


@pytest.fixture(autouse=True)
def engine_switches_reset():
    """Every test starts and ends with the real clock and no failure switch on."""
    vell.clear_allocation_failures()
    vell.set_stream_failure(False)
    vell.set_manual_clock(False)
    yield
    vell.clear_allocation_failures()
    vell.set_stream_failure(False)
    vell.set_manual_clock(False)


def live_state():
    """Live tracked blocks per tag, live instances per class, live wrappers."""
    blocks = {tag: usage[0] for tag, usage in vell.memory().items()}
    return blocks, vell.instances(), vell.live_wrappers()


@pytest.fixture
def no_leaks(request):
    """Fails the test if, once its objects are gone (after a collection), any
    tracked tag, class instance count or wrapper count is above where it was
    before. A test whose objects die later (deferred teardown) settles them
    before it returns."""
    gc.collect()
    before_blocks, before_instances, before_wrappers = live_state()
    yield
    # The test's other fixtures are torn down by now, but pytest still holds
    # their values for the test item; let them go.
    request.node.funcargs.clear()
    gc.collect()
    blocks, instances, wrappers = live_state()
    grown = {tag: (before_blocks.get(tag, 0), n) for tag, n in blocks.items()
             if n > before_blocks.get(tag, 0)}
    alive = {name: (before_instances.get(name, 0), n) for name, n in instances.items()
             if n > before_instances.get(name, 0)}
    assert not grown, f"tracked blocks left (before, after): {grown}"
    assert not alive, f"instances left (before, after): {alive}"
    assert wrappers <= before_wrappers, f"wrappers left: {before_wrappers} -> {wrappers}"


@pytest.fixture
def mixer_on_manual_clock():
    """The package's tests: the engine clock moves only when a test moves it,
    and the mixer plays into the null device."""
    import ovra2
    vell.set_manual_clock(True)
    ovra2.open_device("null")
    yield
    ovra2.close_device()
