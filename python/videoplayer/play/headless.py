"""Output without a window: events between progress lines on stderr."""
from __future__ import annotations

import sys

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import TextIO

    from videoplayer.play.session import Playback


TICK_SECONDS = 1.0 / 60.0


class Output:
    """Events and a progress line on stderr (redrawn in place on a terminal)."""

    def __init__(self, stream: TextIO = sys.stderr) -> None:
        self.stream = stream
        self.terminal = stream.isatty()
        self.progress_shown = False

    def _clear(self) -> None:
        if self.terminal and self.progress_shown:
            self.stream.write("\r%-78s\r" % "")
            self.progress_shown = False

    def event(self, text: str) -> None:
        """One line between the progress lines."""
        self._clear()
        self.stream.write(text + "\n")
        self.stream.flush()

    def progress(self, playbacks: Sequence[Playback], ticks: int) -> None:
        """The progress line: redrawn in place on a terminal, once a second otherwise."""
        if self.terminal:
            if ticks % 4:
                return
            parts = [progress_text(pb, bar=len(playbacks) == 1) for pb in playbacks]
            self.stream.write("\r" + "  ".join(parts)[:78].ljust(78 if self.progress_shown else 0))
            self.progress_shown = True
        elif ticks % int(round(1 / TICK_SECONDS)) == 0:
            self.stream.write("  ".join(progress_text(pb, bar=False) for pb in playbacks) + "\n")
        else:
            return
        self.stream.flush()

    def finish(self) -> None:
        """Clears the progress line."""
        self._clear()


def time_text(pb: Playback) -> str:
    """"1.23 / 4.00 s" of the picture shown; "live" for a file without duration."""
    duration = pb.player.duration
    return "%.2f / %s" % (pb.shown_time(), "%.2f s" % duration if duration is not None else "live")


def progress_text(pb: Playback, bar: bool) -> str:
    """One file's progress: time, state and, alone, a bar."""
    p = pb.player
    text = "%s%14s  %-19s" % (pb.label(), time_text(pb), pb.state_name())
    if bar:
        width = 30
        duration = p.duration
        filled = int(width * min(1.0, pb.shown_time() / duration)) if duration else 0
        text = "[%s%s] %s" % ("#" * filled, "." * (width - filled), text)
    return text


def format_log_line(line: object) -> str:
    """An engine log line as printed: "[module/channel] text"."""
    if isinstance(line, str):
        return line
    if isinstance(line, dict):
        return "[%s/%s] %s" % (line.get("module", ""), line.get("channel", ""), line.get("text", ""))
    if isinstance(line, (tuple, list)) and len(line) >= 3:
        return "[%s/%s] %s" % (line[0], line[1], line[-1])
    return str(line)
