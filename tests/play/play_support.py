"""Running the player (python3 -m videoplayer) as a user does, and a private X
server for the window."""
import contextlib
import os
import subprocess

PY = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PLAY = ["-m", "videoplayer"]  # after the interpreter: the player as a user starts it
DATA = os.path.join(ROOT, "tests", "data")
SCRIPTED_ENGINE = os.path.join(HERE, "scripted_engine")
SCRIPTED_PATH = [SCRIPTED_ENGINE, os.path.join(ROOT, "python")]


def engine_path(engine):
    """The module path for 'real' (the built modules, named by the build) or
    'scripted' (the stand-ins next to this file)."""
    if engine == "scripted":
        # The stand-ins and the videoplayer package's sources (the player included) over them.
        return os.pathsep.join(SCRIPTED_PATH)
    path = os.environ.get("VP_PLAY_PYTHONPATH")
    assert path, "VP_PLAY_PYTHONPATH names the built engine modules"
    return path


def play_env(engine, display=None, extra=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = engine_path(engine)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    if display:
        env["DISPLAY"] = display
    env["PYGAME_HIDE_SUPPORT_PROMPT"] = "1"
    env["SDL_AUDIODRIVER"] = "dummy"
    if extra:
        env.update(extra)
    return env


def run_play(args, engine="real", timeout=120, **kw):
    return subprocess.run([PY] + PLAY + list(args), env=play_env(engine, **kw), capture_output=True,
                          text=True, timeout=timeout, cwd=ROOT)


def data(name):
    return os.path.join(DATA, name)


@contextlib.contextmanager
def xvfb(screen="1024x768x24"):
    """A private Xvfb server; yields its DISPLAY value."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    try:
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
    finally:
        os.close(r)
    try:
        yield ":" + number.decode().strip()
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def load_rgba(path):
    """A PNG as (width, height, RGBA bytes)."""
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    import pygame
    surface = pygame.image.load(path)
    if surface.get_alpha() is None and not surface.get_flags() & pygame.SRCALPHA:
        surface = surface.convert_alpha() if pygame.display.get_init() else _opaque(pygame, surface)
    return surface.get_width(), surface.get_height(), pygame.image.tostring(surface, "RGBA")


def _opaque(pygame, surface):
    out = pygame.Surface(surface.get_size(), pygame.SRCALPHA, 32)
    out.blit(surface, (0, 0))
    return out
