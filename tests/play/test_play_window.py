"""The player in a real window on a private X server: after a known picture
(the player pauses at a media time and says so), a screenshot of the window
shows that picture, alpha over the checkerboard (opaque video straight), each
picture pixel a block, and the strip below it shows the pause; an opaque
picture at its own size is copied straight into the window's pixels."""
import glob
import os
import subprocess
import sys

import pytest

from play_support import PLAY, PY, ROOT, SCRIPTED_PATH, data, load_rgba, play_env, xvfb

sys.path[:0] = SCRIPTED_PATH
from videoplayer import play  # noqa: E402

ENGINES = ["scripted"] + (["real"] if os.environ.get("VP_PLAY_PYTHONPATH") else [])
CHECKER = 8
LIGHT, DARK = (204, 204, 204), (140, 140, 140)
BAR, PAUSED = 12, (235, 175, 0)


def checker(x, y):
    return DARK if (x // CHECKER + y // CHECKER) % 2 else LIGHT


def screenshot_after_pause(tmp_path, engine, media):
    frames = tmp_path / "frames"
    with xvfb() as display:
        proc = subprocess.Popen([PY] + PLAY + ["--sink", "none", "--pause-at", "0.5", "--max-seconds", "60",
                                 "--frames", str(frames), media],
                                env=play_env(engine, display=display), cwd=ROOT,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline()
            assert line.startswith("paused at"), line + proc.stderr.read()
            window = line.split("window ")[1].strip()
            shot = tmp_path / "shot.png"
            subprocess.run(["import", "-window", window, str(shot)], check=True,
                           env=dict(os.environ, DISPLAY=display), timeout=60)
        finally:
            proc.terminate()
            out, err = proc.communicate(timeout=60)
        assert "Traceback" not in err, err
    shown = sorted(glob.glob(str(frames / "frame_*.png")))
    assert shown, "no picture was written"
    return load_rgba(str(shot)), load_rgba(shown[-1])


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("media", ["vp8_alpha.webm", "sample.webm"])
def test_window_screenshot_shows_the_picture_over_the_checkerboard(tmp_path, engine, media):
    (sw, sh, screen), (pw, ph, picture) = screenshot_after_pause(tmp_path, engine, data(media))
    factor = sw // pw
    # The picture fills the window above the strip with the pause state and the position.
    assert factor >= 1 and (sw, sh) == (pw * factor, ph * factor + BAR), ((sw, sh), (pw, ph))
    bar = screen[ph * factor * sw * 4:]
    assert PAUSED in {tuple(bar[i:i + 3]) for i in range(0, len(bar), 4)}, "no pause indicator"
    worst = 0
    shows_picture = 0
    for j in range(ph):
        for i in range(pw):
            x, y = i * factor + factor // 2, j * factor + factor // 2
            r, g, b, a = picture[(j * pw + i) * 4:(j * pw + i) * 4 + 4]
            k = checker(x, y)
            want = [(c * a + kc * (255 - a) + 127) // 255 for c, kc in zip((r, g, b), k)]
            got = screen[(y * sw + x) * 4:(y * sw + x) * 4 + 3]
            worst = max(worst, max(abs(p - q) for p, q in zip(got, want)))
            if a >= 128 and tuple(want) != k:
                shows_picture += 1
    assert worst <= 3, "screen differs from the picture by %d" % worst
    assert shows_picture > 0, "the picture never differs from the checkerboard"


@pytest.mark.parametrize("engine", ENGINES)
def test_window_keys_pause_seek_restart_and_replay_looped(engine):
    import json
    driver = os.path.join(os.path.dirname(os.path.abspath(__file__)), "key_driver.py")
    with xvfb() as display:
        r = subprocess.run([PY, driver, data("sample.webm")], env=play_env(engine, display=display), cwd=ROOT,
                           capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    seen = json.loads(r.stdout.strip().splitlines()[-1])
    assert seen == {"clock_stands_while_paused": True, "right_moved_on": True, "home_restarted": True,
                    "l_new_player": True, "l_looped": True, "exit": 0}, seen


@pytest.mark.skipif("real" not in ENGINES, reason="needs the built modules")
def test_docs_package_example_plays_the_sample_in_a_window():
    # The first example of docs/python.md, as a reader pastes it.
    text = open(os.path.join(ROOT, "docs", "python.md")).read()
    code = text.split("```python\n", 1)[1].split("```", 1)[0]
    with xvfb() as display:
        r = subprocess.run([PY, "-c", code], env=play_env("real", display=display), cwd=ROOT,
                           capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "Stats(shown=100," in r.stdout and "written=100," in r.stdout, r.stdout


class _Texture(bytearray):
    """A texture that lends its pixels as a buffer, as quaxel's does."""

    def __init__(self, width, height, start):
        super().__init__((start + i * 7) % 256 for i in range(width * height * 4))
        self.width, self.height, self.region_writes = width, height, 1


class _Playback:
    def __init__(self, texture, alpha):
        class Player:
            closed = paused = False
            duration, buffered = 2.0, 1.0
        self.player = Player()
        self.player.texture = texture
        self.alpha = alpha

    def video_info(self):
        return type("Info", (), {"alpha": self.alpha})()

    def shown_time(self):
        return 0.5

    def video_size(self):
        return self.player.texture.width, self.player.texture.height


# Opaque pictures at their own size go straight into the window's pixels:
# alone (rows without gaps) and beside another (each row on its own).
@pytest.mark.parametrize("tiles", [1, 2])
def test_window_opaque_picture_at_its_size_is_copied_whole(monkeypatch, tiles):
    monkeypatch.setenv("SDL_VIDEODRIVER", "dummy")
    pygame = play.import_pygame()
    pygame.display.init()
    try:
        w, h = 300, 250  # above the smallest window edge: drawn at its own size
        textures = [_Texture(w, h, start=i * 3) for i in range(tiles)]
        window = play.Window(pygame, [play.Tile(_Playback(t, alpha=False)) for t in textures])
        assert window.draw()
        screen = window.surface
        pitch = screen.get_pitch()
        pixels = bytes(screen.get_view("0"))
        for tile, texture in zip(window.tiles, textures):
            x, y = tile.rect[:2]
            assert tile.rect[2:] == (w, h) and tile.picture is None  # no surface in between
            for row in (0, h // 2, h - 1):
                got = pixels[(y + row) * pitch + x * 4:(y + row) * pitch + (x + w) * 4]
                want = bytes(texture[row * w * 4:(row + 1) * w * 4])
                # The alpha byte lands in the window's unused one; compare colours.
                assert got[0::4] == want[0::4] and got[1::4] == want[1::4] and got[2::4] == want[2::4]
    finally:
        pygame.display.quit()
