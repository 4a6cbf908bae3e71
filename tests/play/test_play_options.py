"""The player's own logic, run against the scripted engine: option errors, the
contact sheet of a file whose picture size changes, the summary's counts
and codecs, the paused-at line, and fitting a picture into a resized tile."""
import os
import sys

import pytest

from play_support import ROOT, SCRIPTED_PATH, data, load_rgba, run_play

sys.path[:0] = SCRIPTED_PATH
from videoplayer import play  # noqa: E402


@pytest.mark.parametrize("args, text", [
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["--sink", "alsa"], "invalid choice: 'alsa'"),
    (["--volume", "2"], "--volume must be between 0 and 1"),
    (["--volume", "x"], "invalid float value: 'x'"),
    (["--volume", "0.5", "--sink", "waveout"], "--volume works with --sink ovra2 only"),
    (["--wav", "x.wav", "--sink", "none"], "--wav needs a sink"),
    (["--seek", "-1"], "--seek must be a number of seconds >= 0"),
    (["--max-seconds", "nan"], "--max-seconds must be a number of seconds >= 0"),
    (["--frames"], "expected one argument"),
    (["no/such/file.webm"], "cannot open no/such/file.webm: no such file"),
    (["tests/data"], "cannot open tests/data: a directory"),
    (["--s", "none"], "ambiguous option: --s could match --sink, --sheet, --seek"),
    (["--loop=yes"], "argument --loop: ignored explicit argument 'yes'"),
    (["--seek"], "argument --seek: expected one argument"),
    (["--", "--loop"], "cannot open --loop: no such file"),
])
def test_wrong_option_one_line_error_and_non_zero_exit(args, text):
    r = run_play(["--headless"] + args, engine="scripted")
    assert r.returncode != 0
    assert text in r.stderr
    assert len(r.stderr.strip().splitlines()) == 1, r.stderr
    assert "Traceback" not in r.stderr


@pytest.mark.parametrize("args, expect", [
    (["--sink=none", "--max-seconds=2"], {"sink": "none", "max_seconds": 2.0}),
    (["--max", "1.5", "--vol", "0.25"], {"max_seconds": 1.5, "volume": 0.25}),  # a beginning that names one option
    (["--seek", "-0"], {"seek": -0.0}),  # a number that starts with a minus is a value, not an option
    (["--loop", "--headless"], {"loop": True, "headless": True, "wav": None, "sink": None}),
])
def test_options_the_forms_a_user_types(args, expect):
    o = play.parse_options(args)
    for name, value in expect.items():
        assert getattr(o, name) == value, name
    assert o.files and o.files[0].endswith("sample.webm")


def test_help_lists_every_option_and_exits_zero():
    r = run_play(["--help"], engine="scripted")
    assert r.returncode == 0 and r.stderr == ""
    for option in ("--headless", "--sink {ovra2,waveout,none}", "--volume V", "--wav OUT.wav", "--frames DIR",
                   "--sheet FILE.png", "--loop", "--seek SECONDS", "--max-seconds S", "--pause-at SECONDS",
                   "--trace FILE.json", "FILE.webm"):
        assert option in r.stdout, option


@pytest.mark.parametrize("text, codec", [
    ("track 2: codec A_AAC is not supported", "A_AAC"),
    ("V_MPEG4/ISO/AVC. then A_OPUS", "A_OPUS"),
    ("XA_AAC and _A_AAC are parts of words", None),
    ("A_ alone, A_aac in lower case", None),
    ("(A_MS/ACM)", "A_MS/ACM"),
])
def test_summary_finds_the_codec_id_in_a_log_line(text, codec):
    assert play.summary.unsupported_codec([text], "A") == codec


def test_not_webm_fails_in_one_line():
    r = run_play(["--headless", data("not_ebml.bin")], engine="scripted")
    assert r.returncode == 2
    assert "play: cannot play %s: %s is not a WebM file (no EBML header)" % (data("not_ebml.bin"),
                                                                              data("not_ebml.bin")) in r.stderr
    assert "Traceback" not in r.stderr


def _cells(width, height, rgba, cell_w, cell_h, count, cols):
    for i in range(count):
        x0, y0 = (i % cols) * cell_w, (i // cols) * cell_h
        yield [[rgba[((y0 + y) * width + x0 + x) * 4:((y0 + y) * width + x0 + x) * 4 + 4]
                for x in range(cell_w)] for y in range(cell_h)]


def test_sheet_picture_size_change_keeps_every_picture_whole(tmp_path):
    # The scripted player halves its picture size after one second for a file
    # named *sizechange*: pictures of both sizes reach the sheet.
    media = tmp_path / "sizechange.webm"
    media.write_bytes(open(data("vp8_vorbis.webm"), "rb").read())
    sheet = tmp_path / "sheet.png"
    r = run_play(["--headless", "--sink", "none", "--sheet", str(sheet), str(media)], engine="scripted")
    assert r.returncode == 0, r.stderr
    width, height, rgba = load_rgba(str(sheet))
    assert (width, height) == (4 * 64, 3 * 48)
    sizes = []
    for cell in _cells(width, height, rgba, 64, 48, 12, 4):
        big = cell[0][0] != b"\0\0\0\xff"
        w, h = (64, 48) if big else (32, 24)
        x0, y0 = (64 - w) // 2, (48 - h) // 2
        inside = {cell[y][x] for y in range(y0, y0 + h) for x in range(x0, x0 + w)}
        outside = {cell[y][x] for y in range(48) for x in range(64)
                   if not (x0 <= x < x0 + w and y0 <= y < y0 + h)}
        assert len(inside) == 1, "a picture's cell holds more than its one colour"
        assert outside <= {b"\0\0\0\xff"}
        sizes.append((w, h))
    assert sizes[0] == (64, 48) and sizes[-1] == (32, 24)


def test_max_seconds_counts_only_due_pictures_as_dropped():
    # The scripted player shows every picture, so stopping early drops none.
    r = run_play(["--headless", "--sink", "none", "--max-seconds", "0.6", data("vp8_vorbis.webm")],
                 engine="scripted")
    assert r.returncode == 0, r.stderr
    line = [l for l in r.stdout.splitlines() if l.startswith("pictures dropped:")]
    assert line and line[0].split()[2] == "0", r.stdout
    shown = [l for l in r.stdout.splitlines() if l.startswith("pictures shown:")][0].split()[2]
    assert "of %s due" % shown in line[0]


def test_summary_names_the_codecs_and_the_gap_only_with_sound():
    r = run_play(["--headless", "--sink", "none", data("vp8_vorbis.webm")], engine="scripted")
    assert r.returncode == 0, r.stderr
    assert "codecs:            video VP8, audio Vorbis, 2 ch, 48000 Hz" in r.stdout
    assert "picture to sound" not in r.stdout
    r = run_play(["--headless", "--sink", "ovra2", data("vp8_vorbis.webm")], engine="scripted")
    assert "picture to sound:  0.0 ms largest gap" in r.stdout, r.stdout


def test_title_pause_at_line_and_picture_agree():
    # The time printed is that of the picture on screen, not the clock's.
    r = run_play(["--headless", "--sink", "none", "--pause-at", "0.5", "--max-seconds", "3",
                  data("vp8_vorbis.webm")], engine="scripted")
    assert r.returncode == 0, r.stderr
    line = [l for l in r.stdout.splitlines() if l.startswith("paused at")][0]
    assert line.startswith("paused at 0.520 s"), line  # the picture of 520 ms, 25 a second


@pytest.mark.parametrize("picture, area, rect", [
    ((64, 48), (0, 0, 64, 48), (0, 0, 64, 48)),
    ((64, 48), (0, 0, 400, 100), (133, 0, 133, 100)),   # wide tile: bars left and right
    ((64, 48), (10, 20, 128, 400), (10, 172, 128, 96)),  # tall tile: bars above and below
    ((320, 180), (0, 0, 1, 1), (0, 0, 1, 1)),
    ((0, 0), (0, 0, 100, 100), (0, 0, 0, 0)),
])
def test_fit_keeps_the_aspect_in_a_resized_tile(picture, area, rect):
    assert play.Window.fit(picture, area) == rect

