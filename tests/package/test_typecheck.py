"""The type checks catch what they are for: a stub that says something the
built module does not do fails tools/typecheck.sh, and so does a scripted
stand-in of the player tests that drifts from the stubs."""
import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ["VP_BUILD_DIR"]


def typecheck(env_extra):
    env = dict(os.environ, **env_extra)
    return subprocess.run([os.path.join(ROOT, "tools", "typecheck.sh"), BUILD], capture_output=True, text=True,
                          timeout=300, env=env)


def test_the_stubs_pass_as_they_are():
    r = typecheck({})
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.count(": ok") == 3, r.stdout


@pytest.mark.parametrize("stub, right, wrong, finding", [
    # an argument too many
    ("_videoplayer.pyi", "def seek(self, time: int, /) -> None: ...",
     "def seek(self, time: int, whence: int, /) -> None: ...", "_videoplayer.VideoPlayer.seek"),
    # a required argument said to be optional
    ("_videoplayer.pyi", "channel: int, /) -> None: ...", "channel: int = ..., /) -> None: ...",
     "_videoplayer.Ovra2Sink.__init__"),
    # an engine module's argument left out
    ("quaxel.pyi", "def pixel(self, x: int, y: int, /)", "def pixel(self, x: int, /)", "quaxel.QuaTextureRes.pixel"),
    # a constant of another type
    ("ovra2.pyi", "CHANNEL_COUNT: int", "CHANNEL_COUNT: str", "ovra2.CHANNEL_COUNT"),
    # a name the module does not have
    ("vell.pyi", "def tick() -> None: ...", "def tick() -> None: ...\ndef tock() -> None: ...", "vell.tock"),
])
def test_a_wrong_stub_fails_the_check(tmp_path, stub, right, wrong, finding):
    stubs = tmp_path / "stubs"
    shutil.copytree(os.path.join(ROOT, "python", "stubs"), stubs)
    path = stubs / stub
    text = path.read_text()
    assert right in text, "the stub changed: update this case"
    path.write_text(text.replace(right, wrong, 1))
    r = typecheck({"VP_STUBS_DIR": str(stubs)})
    assert r.returncode != 0, r.stdout
    assert "typecheck stubtest: FAILED" in r.stdout and finding in r.stdout, r.stdout
