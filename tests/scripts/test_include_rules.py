"""The include-rule check: the tree passes it, and each kind of forbidden
include planted in a copy of the tree fails it."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "tools", "check_includes.py")


def run_check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A copy of the checked folders, planted into by each case."""
    copy = tmp_path_factory.mktemp("tree")
    for top in ("videoplayer", "runtime", "binding", "demux", "host"):
        shutil.copytree(os.path.join(ROOT, top), copy / top,
                        ignore=shutil.ignore_patterns("*.txt", "*.py", "*.md"))
    return copy


def test_tree_follows_the_rules():
    result = run_check(ROOT)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize("file, include", [
    ("videoplayer/av1/planted.cpp", "videoplayer/vpx/vpx_codec.h"),         # adapter -> adapter
    ("videoplayer/vorbis/planted.cpp", "videoplayer/opus/opus_decoder.h"),  # adapter -> adapter
    ("videoplayer/video/planted.cpp", "videoplayer/vpx/vpx_video_decoder.h"),     # stage -> adapter
    ("videoplayer/core/planted.h", "videoplayer/controller/video_controller.h"),  # upwards
    ("videoplayer/sinks/planted.cpp", "videoplayer/player/video_player.h"),  # component -> player
    ("videoplayer/controller/planted.cpp", "binding/vell_adapters.h"),      # controller -> binding
    ("host/quaxel/planted.cpp", "binding/vell_adapters.h"),                 # engine -> module
    ("host/vell/planted.cpp", "runtime/kiv_mutex.h"),                       # engine -> module runtime
    ("runtime/planted.cpp", "videoplayer/core/metadata.h"),                 # runtime -> module
    ("videoplayer/newstage/planted.cpp", "videoplayer/core/metadata.h"),    # a folder without a rule
])
def test_planted_include_is_refused(tree, file, include):
    path = tree / file
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'#include "{include}"\n')
    try:
        result = run_check(str(tree))
    finally:
        path.unlink()
    assert result.returncode == 1
    assert file in result.stdout


def test_factories_alone_may_name_every_adapter(tree):
    assert run_check(str(tree)).returncode == 0
    factory = tree / "videoplayer/video/video_decoder_factory.cpp"
    assert '#include "videoplayer/vpx/vpx_video_decoder.h"' in factory.read_text()
