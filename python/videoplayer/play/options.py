"""The command line of the player, parsed from a table of its options."""
from __future__ import annotations

import math
import os
import sys

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    from collections.abc import Sequence

    from videoplayer.play.headless import Output

# Not argparse: +0.58 MiB of peak at import, 1.7 MiB with its help formatter's imports (bench/README.md).

HERE = os.path.dirname(os.path.abspath(__file__))
# The sample played when no file is given: the build and the wheel put a copy
# beside this module; the source tree has it under tests/data.
SAMPLES = (os.path.join(HERE, "sample.webm"),
           os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "tests", "data", "sample.webm"))

DESCRIPTION = "Plays WebM files through the videoplayer package, as an engine script does."
SINKS = ("ovra2", "waveout", "none")

# (option, value name or None for a switch, value: float, str or the tuple
# of the texts it may be, help)
OPTIONS: tuple[tuple[str, str | None, type | tuple[str, ...] | None, str], ...] = (
    ("--headless", None, None, "no window even where there is a display"),
    ("--sink", "{%s}" % ",".join(SINKS), SINKS, "audio sink (ovra2 by default; none where ovra2 is not built)"),
    ("--volume", "V", float, "volume of the ovra2 sink, 0 to 1"),
    ("--wav", "OUT.wav", str, "record what is played into a WAV file"),
    ("--frames", "DIR", str, "write every shown picture as PNG"),
    ("--sheet", "FILE.png", str, "write a contact sheet of twelve shown pictures"),
    ("--loop", None, None, "play looped"),
    ("--seek", "SECONDS", float, "seek once playing"),
    ("--max-seconds", "S", float, "stop after S seconds"),
    ("--pause-at", "SECONDS", float, "pause once the picture shown reaches SECONDS and say so on stdout"),
    ("--trace", "FILE.json", str, "write a Chrome trace of the worker threads"),
)
FILES_HELP = ("FILE.webm", "files to play (the bundled sample by default)")


class UserError(Exception):
    """A mistake in what the user asked for: reported in one line, no traceback."""


class Options:
    """What the command line asked for: one attribute per option (None or
    False when not given), `files`, and what run() adds."""
    headless: bool
    sink: str | None
    volume: float | None
    wav: str | None
    frames: str | None
    sheet: str | None
    loop: bool
    seek: float | None
    max_seconds: float | None
    pause_at: float | None
    trace: str | None
    pictures: bool  # whether pictures go into a texture
    out: Output

    def __init__(self) -> None:
        for name, _, kind, _ in OPTIONS:
            setattr(self, _attr(name), None if kind else False)
        self.files: list[str] = []


def _attr(name: str) -> str:
    return name[2:].replace("-", "_")


def help_text() -> str:
    """The text of --help."""
    lines = ["usage: python3 -m videoplayer [-h] [options] [FILE.webm ...]", "", DESCRIPTION, "", "options:"]
    rows = [("-h, --help", "show this help message and exit")]
    rows += [(name + (" " + meta if meta else ""), text) for name, meta, _, text in OPTIONS]
    rows.append(FILES_HELP)
    width = max(len(left) for left, _ in rows) + 2
    lines += ["  %-*s%s" % (width, left, text) for left, text in rows]
    return "\n".join(lines) + "\n"


def _find(word: str) -> tuple[str, str | None, type | tuple[str, ...] | None, str] | None:
    """The table row that `word` names: the option itself or an unambiguous
    beginning of one ('--max' for '--max-seconds')."""
    rows = [row for row in OPTIONS if row[0] == word] or [row for row in OPTIONS if row[0].startswith(word)]
    if len(rows) > 1:
        raise UserError("ambiguous option: %s could match %s" % (word, ", ".join(row[0] for row in rows)))
    return rows[0] if rows else None


def _value(name: str, kind: object, text: str) -> object:
    if kind is float:
        try:
            return float(text)
        except ValueError:
            raise UserError("argument %s: invalid float value: %r" % (name, text))
    if isinstance(kind, tuple) and text not in kind:
        raise UserError("argument %s: invalid choice: %r (choose from %s)"
                        % (name, text, ", ".join(repr(s) for s in kind)))
    return text


def _parse_words(argv: Sequence[str]) -> Options:
    o, unknown, words = Options(), [], list(argv)
    while words:
        word = words.pop(0)
        if word == "--":
            o.files += words
            break
        if word in ("-h", "--help"):
            sys.stdout.write(help_text())
            raise SystemExit(0)
        if not word.startswith("-") or word == "-":
            o.files.append(word)
            continue
        name, given, text = word.partition("=")
        row = _find(name) if name.startswith("--") else None
        if row is None:
            unknown.append(word)
            continue
        name, _, kind, _ = row
        if kind is None:
            if given:
                raise UserError("argument %s: ignored explicit argument %r" % (name, text))
            setattr(o, _attr(name), True)
            continue
        if not given:
            if not words or (words[0].startswith("-") and words[0] != "-" and not _is_number(words[0])):
                raise UserError("argument %s: expected one argument" % name)
            text = words.pop(0)
        setattr(o, _attr(name), _value(name, kind, text))
    if unknown:
        raise UserError("unrecognized arguments: %s" % " ".join(unknown))
    return o


def _is_number(word: str) -> bool:
    try:
        float(word)
        return True
    except ValueError:
        return False


def parse_options(argv: Sequence[str]) -> Options:
    """The options of a command line; UserError for a mistake in it."""
    o = _parse_words(argv)
    o.pictures = True  # whether pictures go into a texture; run() knows once it knows the display
    if not o.files:
        o.files = [sample()]
    if o.volume is not None:
        if not (0.0 <= o.volume <= 1.0):
            raise UserError("--volume must be between 0 and 1, not %g" % o.volume)
        if o.sink not in ("ovra2", None):
            raise UserError("--volume works with --sink ovra2 only")
    if o.wav and o.sink == "none":
        raise UserError("--wav needs a sink (--sink ovra2 or waveout)")
    if o.wav and len(o.files) > 1 and o.sink == "waveout":
        raise UserError("--wav with several files needs --sink ovra2 (its mixer records them all)")
    for name in ("seek", "max_seconds", "pause_at"):
        v: float | None = getattr(o, name)
        if v is not None and not (v >= 0 and math.isfinite(v)):
            raise UserError("--%s must be a number of seconds >= 0" % name.replace("_", "-"))
    for path in o.files:
        if not os.path.exists(path):
            raise UserError("cannot open %s: no such file" % path)
        if os.path.isdir(path):
            raise UserError("cannot open %s: a directory" % path)
    return o


def sample() -> str:
    """The bundled sample's path (the first copy that exists)."""
    for path in SAMPLES:
        if os.path.isfile(path):
            return path
    raise UserError("no file given, and no bundled sample here: name a FILE.webm")


def has_display() -> bool:
    """Whether a window can open (an X or Wayland display is named)."""
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
