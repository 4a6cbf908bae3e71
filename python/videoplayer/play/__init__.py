"""Plays WebM files the way an engine script does, on the videoplayer
package: one Player per file, its texture drawn in a pygame window, its sound
on a channel of the engine mixer (or the wave output), one engine frame per
16.7 ms.

With a display the pictures are shown in a window (alpha over a
checkerboard, a strip below with the pause state, the position and what is
buffered); without one, or with --headless, it prints the log lines, state
changes, a progress bar and a summary per file.

    python3 -m videoplayer [options] [FILE.webm ...]     (./run.sh in the source tree)

Keys in the window: space pauses and resumes, left and right seek 5 s, Home
restarts, L toggles a looped replay, Q or Escape quits.

Modules: options (the command line), sound (device and sinks), session (one
file's player), window, headless (progress and log output), sheet
(--sheet), summary (the lines printed at the end).
"""
from __future__ import annotations

import os
import signal
import sys
import time

from videoplayer.play.headless import TICK_SECONDS, Output, format_log_line, time_text
from videoplayer.play.options import UserError, has_display, parse_options
from videoplayer.play.session import SEEK_STEP, Playback
from videoplayer.play.sound import Audio
from videoplayer.play.summary import summary_lines

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    from collections.abc import Sequence
    from types import ModuleType
    from typing import Any

    from videoplayer.play.options import Options
    from videoplayer.play.window import Tile, Window

    PauseState = dict[str, Any]

__all__ = ["main", "run", "handle_events", "import_pygame", "Window", "UserError"]


def __getattr__(name: str) -> object:
    # The window and the sheet are imported where they are used: a headless
    # run spends neither the time nor the memory of compiling them.
    if name in ("Window", "Tile", "choose_renderer"):
        from videoplayer.play import window
        return getattr(window, name)
    raise AttributeError("module 'videoplayer.play' has no attribute %r" % name)


def import_engine() -> tuple[ModuleType, ModuleType, ModuleType]:
    """(vell, videoplayer, _videoplayer); UserError when they are not built."""
    try:
        import vell
        import videoplayer
        import _videoplayer
    except ImportError as e:
        raise UserError("cannot import the engine modules (%s); build them with ./run.sh" % e)
    return vell, videoplayer, _videoplayer


# What `import pygame` would load and the player never uses: numpy (through
# surfarray and sndarray) alone is 20 MiB and a tenth of a CPU second, the
# mixer brings SDL_mixer and its synthesizers. Kept out during the import only,
# so that a later import of any of them still works.
PYGAME_UNUSED = ("numpy", "pygame.surfarray", "pygame.sndarray", "pygame.mixer", "pygame.mixer_music",
                 "pygame.midi", "pygame.camera", "pygame.fastevent", "pygame.font", "pygame.freetype",
                 "pygame.sysfont", "pygame.scrap")


def import_pygame() -> ModuleType:
    """pygame, without the parts the player never uses."""
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    blocked = [name for name in PYGAME_UNUSED if name not in sys.modules]
    for name in blocked:
        sys.modules[name] = None  # type: ignore[assignment]  # an import of it raises ImportError, which pygame expects
    try:
        import pygame
    except ImportError:
        raise UserError("pygame is missing (Debian package python3-pygame)")
    finally:
        for name in blocked:
            if sys.modules.get(name, 0) is None:
                del sys.modules[name]
    return pygame


def title(playbacks: Sequence[Playback]) -> str:
    """The window's caption: each file's name, state and time."""
    return " | ".join("%s  %s  %s%s" % (os.path.basename(pb.path), pb.state_name(), time_text(pb),
                                        "  looped" if pb.looped else "") for pb in playbacks)


def run(argv: Sequence[str]) -> int:
    """Plays the files of a command line; the exit status."""
    o = parse_options(argv)
    o.out = Output()
    if o.frames:
        try:
            os.makedirs(o.frames, exist_ok=True)
        except OSError as e:
            raise UserError("cannot create %s: %s" % (o.frames, e.strerror))
    windowed = not o.headless and has_display()
    if windowed:
        from videoplayer.play.window import Window, Tile, choose_renderer
        choose_renderer()
    pygame: Any = import_pygame() if (windowed or o.sheet) else None  # a module: its names are Any
    o.pictures = windowed or bool(o.frames or o.sheet) or o.pause_at is not None
    vell, vp, raw = import_engine()
    if windowed:
        try:
            pygame.display.init()
        except pygame.error as e:
            o.out.event("no window (%s): playing headless" % e)
            windowed = False
    if o.sink is None:
        o.sink = "ovra2"
        if not vp.CHANNEL_COUNT:
            if o.wav or o.volume is not None:
                raise UserError("the ovra2 sink is not built here, and --wav and --volume need it")
            o.sink = "none"
            o.out.event("no ovra2 sink built here: playing silently")
    audio = Audio(raw, o.sink, o.volume, o.wav)
    if o.trace:
        vell.start_trace(o.trace)
    vell.set_log_echo(False)  # printed between the progress lines instead
    vell.clear_log_lines()
    log_texts: list[str] = []
    playbacks = [Playback(vp, audio, path, i, o) for i, path in enumerate(o.files)]
    window: Window | None = None
    quit_requested: list[bool] = []
    signal.signal(signal.SIGTERM, lambda *_: quit_requested.append(True))
    pause_state: PauseState = {"paused": False, "stable": 0, "writes": None, "reported": o.pause_at is None}
    started = time.monotonic()
    deadline = started
    ticks = 0
    try:
        while not quit_requested:
            vp.tick()
            for line in vell.log_lines():
                text = format_log_line(line)
                log_texts.append(text)
                o.out.event(text)
            vell.clear_log_lines()
            for pb in playbacks:
                pb.after_tick()
            # The window opens once every file's picture size is known, during
            # the initial buffering (opening it takes long enough to make the
            # first pictures late once the clock runs).
            if windowed and window is None and all(pb.done or pb.video_size() for pb in playbacks) \
                    and any(pb.video_size() not in (None, (0, 0)) for pb in playbacks):
                try:
                    window = Window(pygame, [Tile(pb) for pb in playbacks])
                except pygame.error as e:
                    o.out.event("no window (%s): playing headless" % e)
                    windowed = False
            if window is not None:
                if not handle_events(pygame, window, playbacks):
                    break
                window.draw()
                window.set_title(title(playbacks))
            else:
                o.out.progress(playbacks, ticks)
                if all(pb.done or pb.player.done for pb in playbacks):
                    break
            if not pause_state["reported"]:
                pause_state["reported"] = pause_at(o, pause_state, playbacks, window)
            ticks += 1
            if o.max_seconds is not None and time.monotonic() - started >= o.max_seconds:
                break
            # Real time: one engine frame every 16.7 ms, catching up at most one frame.
            deadline += TICK_SECONDS
            now = time.monotonic()
            if deadline > now:
                time.sleep(deadline - now)
            else:
                deadline = now
    except KeyboardInterrupt:
        pass
    o.out.finish()
    return finish(o, vell, audio, playbacks, pygame, log_texts)


def pause_at(o: Options, state: PauseState, playbacks: Sequence[Playback], window: Window | None) -> bool:
    """Pauses every player once its picture on screen reaches the asked time;
    once the pictures have stood still for a few frames (and the window shows
    them), says so on stdout with the window id, for a screenshot. The time
    printed is the picture's, as in the title."""
    assert o.pause_at is not None
    if not state["paused"]:
        if all(pb.player.texture is not None and pb.shown_time() >= o.pause_at for pb in playbacks):
            for pb in playbacks:
                pb.player.pause()
            state["paused"] = True
        return False
    writes = tuple(pb.shown for pb in playbacks)
    state["stable"] = state["stable"] + 1 if writes == state["writes"] else 0
    state["writes"] = writes
    if state["stable"] < 10:
        return False
    if window is not None:
        window.expose()
        window.draw()
        window.set_title(title(playbacks))
    wid = window.window_id() if window is not None else None
    sys.stdout.write("paused at %.3f s, pictures %s, window %s\n" % (
        min(pb.shown_time() for pb in playbacks), ",".join(str(pb.shown) for pb in playbacks),
        "0x%x" % wid if wid else "none"))
    sys.stdout.flush()
    return True


def handle_events(pygame: ModuleType, window: Window, playbacks: Sequence[Playback]) -> bool:
    """The window's events of this frame; False once the user quits."""
    for event in pygame.event.get():
        if event.type == pygame.QUIT:
            return False
        if event.type in (pygame.VIDEORESIZE, getattr(pygame, "WINDOWRESIZED", -1),
                          getattr(pygame, "WINDOWSIZECHANGED", -1)):
            window.resized()
        elif event.type in (pygame.VIDEOEXPOSE, getattr(pygame, "WINDOWEXPOSED", -1),
                            getattr(pygame, "WINDOWSHOWN", -1), getattr(pygame, "WINDOWRESTORED", -1)):
            window.expose()
        elif event.type == pygame.KEYDOWN:
            key = event.key
            if key in (pygame.K_q, pygame.K_ESCAPE):
                return False
            if key == pygame.K_SPACE:
                pause = not all(pb.player.paused for pb in playbacks)
                for pb in playbacks:
                    pb.toggle_pause(pause)
            elif key in (pygame.K_LEFT, pygame.K_RIGHT):
                for pb in playbacks:
                    pb.seek_by(SEEK_STEP if key == pygame.K_RIGHT else -SEEK_STEP)
            elif key == pygame.K_HOME:
                for pb in playbacks:
                    pb.restart()
            elif key == pygame.K_l:
                for pb in playbacks:
                    pb.replace(not pb.looped)
    return True


def finish(o: Options, vell: ModuleType, audio: Audio, playbacks: Sequence[Playback], pygame: Any,
           log_texts: list[str]) -> int:
    """Closes the players, reaps their teardown, writes the sheets and
    prints the summaries; the exit status (1 when a file failed)."""
    errors = [(pb.path, pb.error) for pb in playbacks if pb.error]
    sheets = [(pb, pb.sheet.chosen()) for pb in playbacks if pb.sheet is not None and pb.sheet.pictures]
    # Closing the players hands them to the engine's deferred teardown; a few
    # more engine frames reap them, so the teardown time is in the statistics.
    for pb in playbacks:
        pb.close()
    reap_deadline = time.monotonic() + 10.0
    while time.monotonic() < reap_deadline:
        vell.tick()
        # The stream and sink go last, on a frame after the teardown thread ended.
        live = vell.instances()
        if not any(live.get(c, 0) for c in ("VideoPlayer", "FileStream", "Ovra2Sink", "WaveOutAudioSink")):
            break
        time.sleep(0.005)
    audio.close()
    for line in vell.log_lines():
        text = format_log_line(line)
        log_texts.append(text)
        o.out.event(text)
    if o.trace:
        try:
            vell.stop_trace()
        except (OSError, RuntimeError) as e:
            o.out.event("cannot write %s: %s" % (o.trace, e))
    if sheets:
        from videoplayer.play.sheet import make_contact_sheet
    for pb, chosen in sheets:
        assert o.sheet is not None  # sheets are kept for --sheet only
        path = o.sheet
        if len(playbacks) > 1:
            base, ext = os.path.splitext(o.sheet)
            path = "%s_%d%s" % (base, pb.index, ext or ".png")
        try:
            pygame.image.save(make_contact_sheet(pygame, chosen), path)
        except (pygame.error, OSError) as e:
            o.out.event("cannot write %s: %s" % (path, e))
    for pb in playbacks:
        print("\n".join(summary_lines(pb, audio, log_texts)))
    # The teardown stopwatch counts microseconds; it is the engine's, for all players.
    several = " (all players)" if len(playbacks) > 1 else ""
    print("teardown:          %.3f ms%s" % (vell.statistics().get("VideoPlayer/destructorTime", 0) / 1000.0,
                                            several))
    sys.stdout.flush()
    # The last line names the file that failed, and why.
    for path, why in errors:
        sys.stderr.write("play: %s: %s\n" % (path, why))
    return 1 if errors else 0


def main(argv: Sequence[str] | None = None) -> int:
    """The player's command line (sys.argv by default); the exit status."""
    try:
        return run(sys.argv[1:] if argv is None else argv)
    except UserError as e:
        sys.stderr.write("play: %s\n" % e)
        return 2
    except BrokenPipeError:
        return 1
