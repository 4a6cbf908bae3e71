"""AV1 files through the script surface: every picture is shown, in order,
equal to the dav1d CLI's own picture converted by the reference kernels,
across an odd size and a change of size mid-stream.

The engine runs on its manual clock; the test moves it to each picture's
time in turn and ticks until the texture holds that picture (bounded by a
tick count)."""

import os
import shutil
import subprocess
import tempfile

import pytest

import vell
import quaxel
from _videoplayer import VideoPlayer, State

from videoplayer_support import (players_leave_nothing, BGRA_REFERENCE, Recorder, data, settle,
                                 tick_until)


@pytest.fixture(autouse=True)
def manual_clock():
    vell.set_manual_clock(True)
    yield
    settle()


def video_timestamps(name):
    """The video blocks' timestamps, from the committed .packets listing."""
    with open(data(name.replace(".webm", ".packets"))) as f:
        rows = [line.split() for line in f if not line.startswith("#")]
    return [int(r[1]) for r in rows if r[0] == "1"]


def dav1d_pictures(name):
    """Each picture as dav1d decodes it, in BGRA8 from the reference kernels,
    sized as the committed listing says."""
    with open(data(name.replace(".webm", ".vpxmd5"))) as f:
        sizes = [tuple(int(v) for v in line.split()[1:3]) for line in f if not line.startswith("#")]
    work = tempfile.mkdtemp(prefix="vp-av1-")
    try:
        ivf = os.path.join(work, "v.ivf")
        raw = os.path.join(work, "v.yuv")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", data(name), "-map", "0:v",
                        "-c", "copy", "-f", "ivf", ivf], check=True)
        subprocess.run(["dav1d", "-q", "--threads", "1", "-i", ivf, "-o", raw], check=True)
        with open(raw, "rb") as f:
            yuv = f.read()
        pictures, at = [], 0
        for width, height in sizes:
            size = width * height + 2 * ((width + 1) // 2) * ((height + 1) // 2)
            one = os.path.join(work, "one.yuv")
            with open(one, "wb") as f:
                f.write(yuv[at:at + size])
            at += size
            result = subprocess.run([BGRA_REFERENCE, one, str(width), str(height), "1", "1"],
                                    check=True, capture_output=True)
            pictures.append(((width, height), result.stdout))
        assert at == len(yuv)
        return pictures
    finally:
        shutil.rmtree(work, ignore_errors=True)


@pytest.mark.parametrize("name", ["av1_vorbis.webm", "av1_opus_odd.webm", "av1_size_change.webm"])
def test_av1_playback_every_picture_is_shown_and_equals_dav1d(name):
    pictures = dav1d_pictures(name)
    times = video_timestamps(name)
    assert len(times) == len(pictures)
    stream = vell.FileStream(data(name))
    player = VideoPlayer(stream, None, 0, False)
    rec = Recorder(player)
    textures = rec.keep_textures()
    assert tick_until(lambda: player.state == State.PLAYING)
    now = 0
    for index, (time_ns, (size, bgra)) in enumerate(zip(times, pictures)):
        vell.advance_clock(time_ns - now)
        now = time_ns
        assert tick_until(lambda: textures and textures[-1].pixels() == bgra), \
            f"picture {index} at {time_ns} ns ({size[0]}x{size[1]}) never shown"
    assert sorted(set(rec.creates), key=rec.creates.index) == \
        sorted(set(s for s, _ in pictures), key=[s for s, _ in pictures].index)
    assert rec.errors == 0
    assert tick_until(lambda: player.state == State.DONE, advance_ns=40000000)
    rec.detach()
