"""The script fuzzer (script_fuzz.py) over a fixed set of seeds: a short
budget for every test run; tools/fuzz-long.sh runs long campaigns."""

import os

import pytest

import script_fuzz

RUNS = int(os.environ.get("VP_SCRIPT_FUZZ_RUNS", "8"))


@pytest.fixture(scope="module", autouse=True)
def devices():
    script_fuzz.open_devices()
    yield
    script_fuzz.close_devices()


@pytest.mark.parametrize("seed", range(RUNS))
def test_random_script_no_crash_leak_wrong_exception_or_frozen_player(seed):
    script_fuzz.run(seed)
