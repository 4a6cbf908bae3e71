"""The examples run as a user starts them, for a few engine frames each,
under a private X server, from a folder outside the source tree."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "play"))
from play_support import xvfb  # noqa: E402

FRAMES = 30


@pytest.fixture(scope="module")
def display():
    with xvfb() as name:
        yield name


@pytest.mark.parametrize("example, expect", [
    # the cutscene ends at the frame limit as a key would end it; the menu follows
    ("cutscene_then_menu.py", ["cutscene: %d frames" % FRAMES, "menu: Quit after %d frames" % FRAMES]),
    ("background_and_overlay.py", ["frames: %d background loops: 0 overlay shown: " % FRAMES]),
    ("pyglet_window.py", ["frames: %d shown: " % FRAMES]),
])
def test_example_plays_a_few_frames(tmp_path, display, example, expect):
    env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
    env.update(DISPLAY=display, PYTHONPATH=os.environ["VP_PYTHON_DIR"], SDL_AUDIODRIVER="dummy",
               PYGAME_HIDE_SUPPORT_PROMPT="1")
    r = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "examples", example), "--max-frames", str(FRAMES)],
                       env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    for line in expect:
        assert line in r.stdout, r.stdout
    shown = r.stdout.rsplit("shown: ", 1)[-1].split()[0] if "shown: " in r.stdout else None
    assert shown is None or int(shown) > 0, r.stdout
