"""The player headless on the built modules, as ./run.sh runs it where there
is no display: fixtures play to the end with a summary each, the sound goes
through the chosen sink into a WAV file, and bad input fails in one line."""
import os
import re
import struct

import pytest

from play_support import data, run_play



def _sound_import_error():
    """Why the built module's sinks or the sound layers do not import, or None."""
    import subprocess
    from play_support import PY, play_env
    probe = "import _videoplayer, ovra2, waveout; _videoplayer.Ovra2Sink; _videoplayer.WaveOutAudioSink"
    result = subprocess.run([PY, "-c", probe], env=play_env("real"), capture_output=True)
    return None if result.returncode == 0 else result.stderr.decode(errors="replace").strip()


SOUND_ERROR = _sound_import_error()
SOUND = SOUND_ERROR is None


@pytest.fixture
def sound_built():
    """A sound test on a build whose sinks do not import fails, naming the error."""
    if SOUND_ERROR:
        pytest.fail("the sinks and the sound layers do not import: " + SOUND_ERROR)


needs_sound = pytest.mark.usefixtures("sound_built")


def riff_frames(path):
    """(frames, rate) from a WAV file's fmt and data chunks."""
    data = open(path, "rb").read()
    pos, rate, align = 12, 0, 0
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid == b"fmt ":
            rate, align = struct.unpack("<IIH", data[pos + 12:pos + 22])[0], struct.unpack("<H", data[pos + 20:pos + 22])[0]
        if cid == b"data":
            return size // align, rate
        pos += 8 + size + (size & 1)
    raise AssertionError("no data chunk")


def summary(stdout):
    """The summary's 'name: value' lines, the first of each name."""
    out = {}
    for line in stdout.splitlines():
        m = re.match(r"([a-z][a-z ]+):\s+(.*)", line)
        if m:
            out.setdefault(m.group(1), m.group(2))
    return out


@pytest.mark.parametrize("media, size, audio", [
    ("sample.webm", "320x180", True),
    ("vp8_vorbis.webm", "96x64", True),
    ("vp9_vorbis.webm", "96x64", True),      # 44.1 kHz sound
    ("vp9_alpha.webm", "96x64", False),
    ("odd_size.webm", "33x17", False),
    ("audio_only.webm", None, True),
])
@needs_sound
def test_headless_fixture_plays_to_the_end_with_summary(tmp_path, media, size, audio):
    wav = tmp_path / "out.wav"
    audio = audio and SOUND
    r = run_play(["--headless"] + (["--wav", str(wav)] if SOUND else ["--sink", "none"]) + [data(media)])
    assert r.returncode == 0, r.stderr
    assert "Traceback" not in r.stderr
    assert "state: DONE" in r.stderr
    s = summary(r.stdout)
    assert s["file"].startswith(data(media))
    shown = int(s["pictures shown"].split()[0])
    if size:
        assert shown > 0 and s["pictures shown"].endswith("(%s)" % size)
        # Played to the end: every picture of the file was shown or dropped late.
        dropped = s["pictures dropped"].split()
        assert int(dropped[0]) + shown == int(dropped[3])
    else:
        assert shown == 0
    assert "initial buffering" in s and "teardown" in s
    if audio:
        frames, rate = riff_frames(str(wav))
        assert frames > rate  # more than a second of sound
        assert s["audio"].endswith("%d frames at %d Hz written" % (frames, rate))
    if audio and size:
        assert float(s["picture to sound"].split()[0]) < 100  # ms; a frame is 40


@needs_sound
def test_headless_several_files_play_at_once_with_a_summary_each(tmp_path):
    files = [data("vp8_vorbis.webm"), data("video_only.webm")]
    r = run_play(["--headless"] + (["--wav", str(tmp_path / "mix.wav")] if SOUND else ["--sink", "none"]) + files)
    assert r.returncode == 0, r.stderr
    lines = [l for l in r.stdout.splitlines() if l.startswith("file:")]
    assert [l.split()[1] for l in lines] == files
    assert re.findall(r"pictures shown: +(\d+) \((\w+)\)", r.stdout)[1][1] == "64x48"


@pytest.mark.parametrize("sink", ["none", pytest.param("waveout", marks=needs_sound),
                                  pytest.param("ovra2", marks=needs_sound)])
def test_headless_each_sink_plays_the_sample_for_a_while(tmp_path, sink):
    args = ["--headless", "--sink", sink, "--max-seconds", "1.5"]
    if sink != "none":
        args += ["--wav", str(tmp_path / "out.wav")]
    r = run_play(args + [data("vp8_vorbis.webm")])
    assert r.returncode == 0, r.stderr
    s = summary(r.stdout)
    assert int(s["pictures shown"].split()[0]) > 0
    assert s["audio"].startswith(sink)
    # Stopped early: only the pictures due by then count, not the file's 50.
    dropped = s["pictures dropped"].split()
    assert dropped[4] == "due" and int(dropped[3]) < 50


@pytest.mark.parametrize("media", ["trunc_ebml_header.webm", "trunc_tracks.webm"])
def test_headless_unplayable_file_fails_with_the_players_error(media):
    r = run_play(["--headless", "--sink", "none", "--max-seconds", "20", data(media)])
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == "play: %s: video stream is invalid (could not read metadata)" % data(media)
    assert "Traceback" not in r.stderr


def test_headless_not_webm_fails_before_playing():
    r = run_play(["--headless", "--sink", "none", data("not_ebml.bin")])
    assert r.returncode == 2
    assert "is not a WebM file (no EBML header)" in r.stderr and "Traceback" not in r.stderr


# Needs the video information to name the codecs ("videoCodec", "audioChannels").
@pytest.mark.parametrize("media, codecs, audio", [
    ("vp8_vorbis.webm", "video VP8, audio Vorbis, ", None),
    ("video_only.webm", "video VP8, audio none", "not played (no audio track)"),
])
def test_summary_names_the_codecs_and_why_sound_was_not_played(media, codecs, audio):
    r = run_play(["--headless", "--sink", "ovra2" if SOUND else "none", data(media)])
    assert r.returncode == 0, r.stderr
    s = summary(r.stdout)
    assert s["codecs"].startswith(codecs), r.stdout
    if audio:
        assert s["audio"] == audio
        assert "picture to sound" not in s


@needs_sound
def test_summary_audio_that_cannot_play_leaves_every_picture_shown():
    # The failure is told (exit 1, the error line), and the video plays on.
    r = run_play(["--headless", "--sink", "ovra2", data("aac_audio.webm")])
    assert r.returncode == 1
    s = summary(r.stdout)
    assert s["pictures shown"].startswith("50 "), r.stdout
    assert s["audio"] == "not played (A_AAC is not supported)"
    assert s["error"] == "audio track A_AAC: audio codec is not supported"


def test_summary_matroska_plays_where_its_tracks_do():
    r = run_play(["--headless", "--sink", "none", data("vp9_opus.mkv")])
    assert r.returncode == 0, r.stderr
    s = summary(r.stdout)
    assert s["pictures shown"].startswith("50 "), r.stdout
    assert s["codecs"].startswith("video VP9"), r.stdout


def test_summary_live_file_has_no_duration():
    r = run_play(["--headless", "--sink", "none", data("no_duration.webm")])
    assert r.returncode == 0, r.stderr
    assert summary(r.stdout)["file"].endswith(", live (no duration)")


@needs_sound
def test_headless_no_argument_plays_the_bundled_sample():
    r = run_play(["--max-seconds", "1"])
    assert r.returncode == 0, r.stderr
    assert "sample.webm" in summary(r.stdout)["file"]


@needs_sound
def test_readme_python_example_plays_the_sample(tmp_path):
    # The README's few lines are what the player is built on: they must run.
    import os
    import subprocess
    from play_support import PY, ROOT, play_env
    text = open(os.path.join(ROOT, "README.md")).read()
    section = text.split("## Use it from Python", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    env = dict(play_env("real"), SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    r = subprocess.run([PY, "-c", code], env=env, cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() [-2:] == ["PLAYING", "DONE"], r.stdout


def test_sheet_file_whose_picture_size_changes_shows_every_picture_whole(tmp_path):
    import os
    from play_support import HERE, load_rgba
    sheet = tmp_path / "sheet.png"
    r = run_play(["--headless", "--sink", "none", "--sheet", str(sheet),
                  os.path.join(HERE, "data", "size_change.webm")])
    assert r.returncode == 0, r.stderr
    width, height, rgba = load_rgba(str(sheet))
    assert (width, height) == (4 * 96, 3 * 64)

    def px(x, y):
        return rgba[(y * width + x) * 4:(y * width + x) * 4 + 4]

    kinds = []
    for i in range(12):
        x0, y0 = (i % 4) * 96, (i // 4) * 64
        border = [px(x0 + x, y0 + y) for y in range(64) for x in range(96)
                  if not (16 <= x < 80 and 8 <= y < 56)]
        inner = {px(x0 + x, y0 + y) for y in range(8, 56) for x in range(16, 80)}
        small = all(p == b"\0\0\0\xff" for p in border)
        # A whole picture: testsrc2 has many colours wherever it is drawn.
        assert len(inner) > 20, "cell %d holds no picture" % i
        kinds.append("small" if small else "big")
    assert kinds[0] == "big" and kinds[-1] == "small"
    assert kinds == sorted(kinds), kinds  # the size changes once, midway


@needs_sound
def test_volume_scales_what_the_device_records(tmp_path):
    import array
    peaks = []
    for volume in ("1", "0.25"):
        wav = tmp_path / ("v%s.wav" % volume)
        r = run_play(["--headless", "--volume", volume, "--wav", str(wav), data("tone_lr.webm")])
        assert r.returncode == 0, r.stderr
        import wave
        with wave.open(str(wav)) as w:
            assert w.getsampwidth() == 2
            samples = array.array("h", w.readframes(w.getnframes()))
        peaks.append(max(abs(v) for v in samples) / 32768.0)
    assert peaks[0] > 0.1
    assert abs(peaks[1] / peaks[0] - 0.25) < 0.02, peaks


# Every end, the file's own or a failure's, ends the run: at once, with exit
# status 1 and the failed file named in the last line, or 0 for a file whose
# data ends early (told as a warning and in the summary).
ENDS = [
    ("trunc_tracks.webm", 1, "video stream is invalid (could not read metadata)"),
    ("mpeg4_video.webm", 1, "video track V_MPEG4/ISO/ASP: video codec is not supported"),
    ("damaged_end.webm", 1, "video stream is corrupt at 3.41 s"),
    ("trunc_cluster.webm", 0, None),
]


@pytest.mark.parametrize("media, status, reason", ENDS, ids=[e[0] for e in ENDS])
def test_headless_every_end_ends_the_run_with_its_status(media, status, reason):
    import subprocess
    import time
    from play_support import PLAY, PY, ROOT, play_env
    proc = subprocess.Popen([PY, *PLAY, "--headless", "--sink", "none", data(media)], env=play_env("real"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=ROOT)
    done_at = None
    lines = []
    for line in proc.stderr:  # the events as they come; ends when the tool exits
        lines.append(line.rstrip("\n"))
        if done_at is None and line.startswith("state: DONE"):
            done_at = time.monotonic()
    stdout = proc.stdout.read()
    assert proc.wait(timeout=60) == status, "\n".join(lines)
    exited = time.monotonic()
    assert done_at is not None, lines
    # A bound for a broken build, not a measure: the run used to wait for ever.
    assert exited - done_at < 10
    s = summary(stdout)
    if reason:
        assert lines[-1] == "play: %s: %s" % (data(media), reason)
        assert s["error"] == reason
    else:
        assert not any(l.startswith("play:") for l in lines)
        assert s["truncated"].startswith("the data ends at 0.88 s"), stdout
        assert "warning: the file ends at 0.88 s of its 2.00 s (truncated)" in lines
