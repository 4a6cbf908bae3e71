"""The command line of the player."""
import argparse
import math
import os

TOOLS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT_DIR = os.path.dirname(TOOLS_DIR)
SAMPLE = os.path.join(ROOT_DIR, "tests", "data", "sample.webm")


class UserError(Exception):
    """A mistake in what the user asked for: reported in one line, no traceback."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UserError(message)


def parse_options(argv):
    ap = _Parser(prog="play", description="Plays WebM files through the videoplayer package, as an engine "
                                             "script does.")
    ap.add_argument("files", nargs="*", metavar="FILE.webm", help="files to play (the bundled sample by default)")
    ap.add_argument("--headless", action="store_true", help="no window even where there is a display")
    ap.add_argument("--sink", choices=("ovra2", "waveout", "none"),
                    help="audio sink (ovra2 by default; none where ovra2 is not built)")
    ap.add_argument("--volume", type=float, metavar="V", help="volume of the ovra2 sink, 0 to 1")
    ap.add_argument("--wav", metavar="OUT.wav", help="record what is played into a WAV file")
    ap.add_argument("--frames", metavar="DIR", help="write every shown picture as PNG")
    ap.add_argument("--sheet", metavar="FILE.png", help="write a contact sheet of twelve shown pictures")
    ap.add_argument("--loop", action="store_true", help="play looped")
    ap.add_argument("--seek", type=float, metavar="SECONDS", help="seek once playing")
    ap.add_argument("--max-seconds", type=float, metavar="S", help="stop after S seconds")
    ap.add_argument("--pause-at", type=float, metavar="SECONDS",
                    help="pause once the picture shown reaches SECONDS and say so on stdout")
    ap.add_argument("--trace", metavar="FILE.json", help="write a Chrome trace of the worker threads")
    o = ap.parse_args(argv)
    o.pictures = True  # whether pictures go into a texture; run() knows once it knows the display
    if not o.files:
        o.files = [SAMPLE]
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
        v = getattr(o, name)
        if v is not None and not (v >= 0 and math.isfinite(v)):
            raise UserError("--%s must be a number of seconds >= 0" % name.replace("_", "-"))
    for path in o.files:
        if not os.path.exists(path):
            raise UserError("cannot open %s: no such file" % path)
        if os.path.isdir(path):
            raise UserError("cannot open %s: a directory" % path)
    return o


def has_display():
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
