"""Subtitles: the cue records, the WebVTT file reader, and the choice of a
track among the file's own and an external .vtt file."""
from __future__ import annotations

import bisect
import errno
import os
import re

from videoplayer._errors import Error
from videoplayer._records import NS, _Record

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    import _videoplayer as _vp


def _warn(message: str, *args: object) -> None:
    # logging is imported on the first malformed cue only: most engine scripts
    # never pay for it.
    import logging
    logging.getLogger("videoplayer").warning(message, *args)

# What the file's tracks are called by their CodecID.
_FORMATS = {"S_TEXT/WEBVTT": "WebVTT", "S_TEXT/UTF8": "text"}
# A language tag in a file name ("intro.fr.vtt", "intro.pt-BR.vtt").
_LANGUAGE = re.compile(r"^[A-Za-z]{2,3}(-[A-Za-z0-9]{1,8})*$")
# [hh:]mm:ss.ttt, ASCII digits only.
_TIMESTAMP = re.compile(r"([0-9]+):([0-9]{2})(?::([0-9]{2}))?\.([0-9]{3})")


class Cue(_Record):
    """One subtitle cue: `start` and `end` in seconds (it shows while start <=
    time < end), `text` with its WebVTT tags (<i>, <c.class>, &amp; ...) as the
    file writes them, `settings` (WebVTT cue settings such as "align:start
    line:10%", "" for none) and `identifier` ("" for none), both as written:
    the engine renders them."""
    _fields = ("start", "end", "text", "settings", "identifier")
    start: float
    """Seconds: when the cue starts showing."""
    end: float
    """Seconds: when it stops (it shows while start <= time < end)."""
    text: str
    """The payload with its WebVTT tags, as the file writes it."""
    settings: str
    """The WebVTT cue settings as written, "" for none."""
    identifier: str
    """The cue's identifier as written, "" for none."""
    __slots__ = _fields


class SubtitleTrack(_Record):
    """A subtitle track a player offers: `index` (for `subtitle_track`),
    `codec` ("WebVTT" or "text"), `language` (as the file or the file name
    gives it, "" when neither does) and `name` (the track's name, or the
    external file's name)."""
    _fields = ("index", "codec", "language", "name")
    index: int
    """The track's index (for `subtitle_track`)."""
    codec: str
    """"WebVTT" or "text"."""
    language: str
    """As the file or the file name gives it, "" when neither does."""
    name: str
    """The track's name, or the external file's name."""
    __slots__ = _fields


# -- WebVTT files -------------------------------------------------------------

def _timestamp(text: str, at: int) -> tuple[float, int] | None:
    """The WebVTT timestamp ([hh:]mm:ss.ttt) at text[at:], in seconds, and
    where it ends; None when there is none."""
    m = _TIMESTAMP.match(text, at)
    if m is None:
        return None
    first, second, third, millis = m.groups()
    if third is None:
        # mm:ss.ttt: the minutes are exactly two digits below 60.
        if len(first) != 2 or int(first) > 59:
            return None
        hours, minutes, secs = 0, int(first), int(second)
    else:
        hours, minutes, secs = int(first), int(second), int(third)
    if minutes > 59 or secs > 59:
        return None
    return hours * 3600 + minutes * 60 + secs + int(millis) / 1000, m.end()


def _timings(line: str) -> tuple[float, float, str] | str:
    """(start, end, settings) from a cue's timing line, or why it is not one."""
    start = _timestamp(line, len(line) - len(line.lstrip(" \t")))
    if start is None:
        return "its start time is not a WebVTT timestamp"
    rest = line[start[1]:].lstrip(" \t")
    if not rest.startswith("-->"):
        return "its timings have no -->"
    rest = rest[3:]
    at = len(rest) - len(rest.lstrip(" \t"))
    end = _timestamp(rest, at)
    if end is None:
        return "its end time is not a WebVTT timestamp"
    settings = rest[end[1]:]
    if settings and settings[0] not in " \t":
        return "its end time runs into the settings"
    return start[0], end[0], settings.strip(" \t")


def parse_webvtt(text: str, source: str = "the WebVTT text") -> list[Cue]:
    """The cues of a WebVTT file's text, in file order, as the W3C WebVTT
    parser reads them: a cue block is an optional identifier line, a timing
    line and the payload lines up to a blank line (or a line with "-->", which
    starts the next cue); NOTE, STYLE and REGION blocks and stray text are
    passed over. A block whose timing line does not parse is skipped with
    one log line (logger "videoplayer"). Raises Error when the text lacks
    the "WEBVTT" signature."""
    text = text.replace("\0", "\ufffd").replace("\r\n", "\n").replace("\r", "\n")
    if text.startswith("\ufeff"):
        text = text[1:]
    if not text.startswith("WEBVTT") or len(text) > 6 and text[6] not in " \t\n":
        raise Error("%s is not WebVTT (it does not start with WEBVTT)" % source)
    lines = text.split("\n")
    cues: list[Cue] = []
    i = 1
    # The header runs up to the first blank line.
    while i < len(lines) and lines[i] != "":
        i += 1
    while i < len(lines):
        while i < len(lines) and lines[i] == "":
            i += 1
        if i >= len(lines):
            break
        first = i
        block: list[str] = []
        timing = -1
        while i < len(lines) and lines[i] != "":
            if "-->" in lines[i]:
                if timing >= 0:
                    break  # the next cue starts without a blank line
                if len(block) > 1:
                    break  # not a cue's identifier: a block of stray text ends here
                timing = len(block)
            block.append(lines[i])
            i += 1
        if timing < 0:
            if i == first:
                i += 1  # a lone "-->" line that could not start a block
            continue  # NOTE, STYLE, REGION or stray text
        parsed = _timings(block[timing])
        if isinstance(parsed, str):
            _warn("%s: the cue at line %d is skipped: %s", source, first + timing + 1, parsed)
            continue
        start, end, settings = parsed
        cues.append(Cue(start=start, end=end, text="\n".join(block[timing + 1:]), settings=settings,
                        identifier=block[0] if timing == 1 else ""))
    return cues


def load_webvtt(path: str | os.PathLike[str]) -> tuple[list[Cue], SubtitleTrack]:
    """The cues of a .vtt file and the track it makes (index 0; its language
    from a name like "intro.fr.vtt")."""
    if isinstance(path, bytes) or not isinstance(path, (str, os.PathLike)):
        raise TypeError("subtitles must be the path of a .vtt file, not %s" % type(path).__name__)
    name = os.fspath(path)
    try:
        with open(name, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, "no such subtitle file", name) from None
    except OSError as e:
        raise type(e)(e.errno, e.strerror, name) from None
    cues = parse_webvtt(data.decode("utf-8", "replace"), name)
    base = os.path.basename(name)
    stem = base[:-4] if base.lower().endswith(".vtt") else base
    language = stem.rpartition(".")[2] if "." in stem else ""
    track = SubtitleTrack(index=0, codec="WebVTT", language=language if _LANGUAGE.match(language) else "",
                          name=base)
    return cues, track


# -- the choice of a track ----------------------------------------------------

def check_track(index: object, external: object) -> None:
    """TypeError for an index that is not an int or None; ValueError for a
    negative one."""
    if index is not None and (isinstance(index, bool) or not isinstance(index, int)):
        raise TypeError("subtitle_track must be a track index or None, not %s" % type(index).__name__)
    if index is not None and index < 0:
        raise ValueError("subtitle_track must be >= 0, not %d" % index)

class Subtitles:
    """A player's subtitle tracks: the external file's first (when given),
    then the file's own once its headers are read; and the cue showing on
    the chosen one. Script thread only. It holds no reference to the module's
    player (`raw`, passed to each call), so closing a player lets go of it."""

    def __init__(self, raw: _vp.VideoPlayer, external: tuple[list[Cue], SubtitleTrack] | None, track: int | None) -> None:
        self._external: list[Cue] = []
        self._starts: list[float] = []
        self._external_track: SubtitleTrack | None = None
        if external is not None:
            self._external = sorted(external[0], key=lambda cue: cue.start)
            self._external_track = external[1]
            self._starts = [cue.start for cue in self._external]
        self._longest = max((cue.end - cue.start for cue in self._external), default=0.0)
        self.told: str | None = None  # the text on_subtitle last gave
        self.selected: int | None = None
        # The default (the first track) asks for nothing that may be missing.
        self.select(raw, track, strict=track != 0)

    @staticmethod
    def _file_tracks(raw: _vp.VideoPlayer) -> list[tuple[str, str, str]] | None:
        tracks = raw.subtitle_tracks
        return None if tracks is None else list(tracks)

    def tracks(self, raw: _vp.VideoPlayer) -> tuple[SubtitleTrack, ...]:
        first = 1 if self._external_track is not None else 0
        offered = [self._external_track] if self._external_track is not None else []
        for i, (codec, language, name) in enumerate(self._file_tracks(raw) or ()):
            offered.append(SubtitleTrack(index=first + i, codec=_FORMATS.get(codec, "WebVTT"),
                                         language=language, name=name))
        return tuple(track for track in offered if track is not None)

    def select(self, raw: _vp.VideoPlayer, index: int | None, strict: bool = True) -> None:
        """Chooses the track (None: no subtitles). A bad index is ValueError
        with the count once the count is known; before the file's headers
        are read an index past the external file's is taken on trust."""
        check_track(index, None)
        if index is not None and strict:
            known = self._file_tracks(raw) is not None
            count = len(self.tracks(raw))
            if index < 0 or known and index >= count:
                raise ValueError("subtitle track %d does not exist: there %s %d" % (
                    index, "is" if count == 1 else "are", count))
        self.selected = index

    def cue_at(self, raw: _vp.VideoPlayer, ns: int) -> Cue | None:
        """The cue showing at media time `ns` (within the pass) on the chosen
        track: of several that overlap, the one that started last."""
        index = self.selected
        if index is None:
            return None
        if self._external_track is not None:
            if index == 0:
                return self._external_cue(ns / NS)
            index -= 1
        cues = raw.subtitle_cues(index, ns)
        if not cues:
            return None
        start, end, identifier, settings, text = cues[-1]
        return Cue(start=start / NS, end=end / NS, text=text, settings=settings, identifier=identifier)

    def _external_cue(self, t: float) -> Cue | None:
        found = None
        i = bisect.bisect_right(self._starts, t)
        while i > 0 and self._starts[i - 1] >= t - self._longest:
            i -= 1
            cue = self._external[i]
            if t < cue.end and (found is None or cue.start > found.start):
                found = cue
        return found
