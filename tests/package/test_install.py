"""The package as a user installs it: the wheel into a fresh virtual
environment, played from a folder outside the source tree; and `cmake
--install` under a prefix, used by an engine that embeds the interpreter
through the package config. VP_BUILD_DIR names the built tree, which the
wheel is packed from (the build backend builds it in place: nothing new to
compile)."""
import os
import subprocess
import sys
import zipfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SAMPLE = os.path.join(ROOT, "tests", "data", "sample.webm")
BUILD = os.environ["VP_BUILD_DIR"]
ENGINE_MODULES = ("_videoplayer", "vell", "quaxel", "ovra2", "waveout")


def run(args, timeout=300, **kw):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env, **kw)
    assert r.returncode == 0, "%s\n%s\n%s" % (args, r.stdout, r.stderr)
    return r


def summary(stdout):
    return dict(line.split(":", 1) for line in stdout.splitlines() if ":" in line and not line.startswith(" "))


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
         "--no-cache-dir", "--config-settings", "build-dir=" + BUILD, "--wheel-dir", str(out), ROOT], cwd=str(out))
    wheels = list(out.glob("videoplayer-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_wheel_holds_the_package_the_modules_their_libraries_and_stubs(wheel):
    names = set(zipfile.ZipFile(wheel).namelist())
    for module in ENGINE_MODULES:
        assert module + ".so" in names
        assert module + "-stubs/__init__.pyi" in names
    for name in ("videoplayer/__init__.py", "videoplayer/__main__.py", "videoplayer/py.typed",
                 "videoplayer/play/__init__.py", "videoplayer/play/sample.webm", "videoplayer.libs/libvell.so"):
        assert name in names, name
    assert not any("__pycache__" in n or n.startswith("_hosttest") for n in names)


def test_wheel_in_a_fresh_venv_plays_with_sound_from_another_folder(wheel, tmp_path):
    assert not str(tmp_path).startswith(ROOT + os.sep), "the venv must be outside the source tree"
    venv = tmp_path / "venv"
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)])
    python = str(venv / "bin" / "python")
    run([python, "-m", "pip", "install", "--no-index", "--no-deps", str(wheel)])
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    found = run([python, "-c", "import videoplayer, _videoplayer; print(videoplayer.__file__); "
                 "print(_videoplayer.__file__)"], cwd=str(elsewhere)).stdout.split()
    assert all(path.startswith(str(venv)) for path in found), found
    wav = tmp_path / "played.wav"
    r = run([python, "-m", "videoplayer", SAMPLE, "--headless", "--wav", str(wav)], cwd=str(elsewhere))
    lines = summary(r.stdout)
    assert lines["pictures shown"].split()[0] == "100", r.stdout
    assert "frames at 48000 Hz written" in lines["audio"], r.stdout
    assert wav.stat().st_size > 44 + 4 * 48000, "less than a second of sound"


def test_cmake_install_tree_serves_an_embedding_engine(tmp_path):
    prefix = tmp_path / "prefix"
    run(["cmake", "--install", BUILD, "--prefix", str(prefix)])
    config = prefix / "lib" / "cmake" / "videoplayer" / "videoplayerConfig.cmake"
    assert config.is_file()
    pythondir = [p for p in prefix.glob("lib/python3*/site-packages")]
    assert len(pythondir) == 1, pythondir
    for module in ENGINE_MODULES:
        assert (pythondir[0] / (module + ".so")).is_file(), module
    build = tmp_path / "embed"
    run(["cmake", "-S", os.path.join(HERE, "embed"), "-B", str(build), "-G", "Ninja",
         "-DCMAKE_PREFIX_PATH=" + str(prefix)])
    run(["cmake", "--build", str(build)])
    r = run([str(build / "embed"), SAMPLE], cwd=str(tmp_path))
    assert "module %s" % (pythondir[0] / "_videoplayer.so") in r.stdout, r.stdout
    assert int(r.stdout.split("shown")[1]) >= 3, r.stdout
