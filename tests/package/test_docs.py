"""Every Python block of README.md and docs/python.md runs as a reader
pastes it: in a fresh interpreter on the built modules, from a folder that
has the media the block names (tests/data), and under a private X server
when it opens a window. A block that is not meant to run says so on the line
before its fence: <!-- illustration only -->."""
import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DOCS = ("README.md", os.path.join("docs", "python.md"))
ILLUSTRATION = "<!-- illustration only -->"
WINDOW_MODULES = re.compile(r"^\s*(import|from)\s+[^#\n]*\b(pygame|pyglet)\b", re.M)

sys.path.insert(0, os.path.join(ROOT, "tests", "play"))
from play_support import xvfb  # noqa: E402


def python_blocks(name):
    """(line, code, illustration) of each ```python block of a document."""
    lines = open(os.path.join(ROOT, name), encoding="utf-8").read().split("\n")
    blocks, i = [], 0
    while i < len(lines):
        if lines[i].strip() == "```python":
            start = i + 1
            end = lines.index("```", start)
            before = next((l.strip() for l in reversed(lines[:i]) if l.strip()), "")
            blocks.append((start, "\n".join(lines[start:end]) + "\n", before == ILLUSTRATION))
            i = end
        i += 1
    return blocks


CASES = [pytest.param(name, code, illustration, id="%s:%d" % (name, line))
         for name in DOCS for line, code, illustration in python_blocks(name)]


def test_the_documents_have_python_blocks():
    assert {name for name, _, _ in (c.values for c in CASES)} == set(DOCS)


@pytest.mark.parametrize("name, code, illustration", CASES)
def test_block_runs_as_written(tmp_path, name, code, illustration):
    if illustration:
        pytest.skip("marked as illustration only")
    compile(code, name, "exec")
    # The block's own folder: the media under the names it uses, and room
    # for what it writes (frames, traces, WAV files).
    os.symlink(os.path.join(ROOT, "tests"), tmp_path / "tests")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(PYTHONPATH=os.environ["VP_PYTHON_DIR"], PYGAME_HIDE_SUPPORT_PROMPT="1", SDL_AUDIODRIVER="dummy")

    def run(extra):
        return subprocess.run(["/usr/bin/python3", "-c", code], env=dict(env, **extra), cwd=str(tmp_path),
                              capture_output=True, text=True, timeout=120)
    if WINDOW_MODULES.search(code):
        with xvfb() as display:
            r = run({"DISPLAY": display})
    else:
        r = run({})
    assert r.returncode == 0, "%s block failed:\n%s%s" % (name, r.stdout, r.stderr)
    assert "Traceback" not in r.stderr, r.stderr
