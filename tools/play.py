#!/usr/bin/python3
"""Plays WebM files the way an engine script does: one VideoPlayer per file on
an engine stream, a quaxel texture per player, the sound through an audio sink
on ovra2, and one vell.tick() per engine frame.

With a display the pictures are shown in a pygame window (alpha over a
checkerboard); without one, or with --headless, it prints the controller's log
lines, state changes, a progress bar and a summary per file.

    play.py [options] [FILE.webm ...]

Keys in the window: space pauses and resumes, left and right seek 5 s, Home
restarts, L toggles a looped replay, Q or Escape quits.
"""
import argparse
import bisect
import math
import os
import signal
import struct
import sys
import time
import weakref

TOOLS_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT_DIR = os.path.dirname(TOOLS_DIR)
SAMPLE = os.path.join(ROOT_DIR, "tests", "data", "sample.webm")

# An engine frame at 60 Hz, as the C++ example host runs.
TICK_SECONDS = 1.0 / 60.0
SEEK_STEP_NS = 5 * 1000 * 1000 * 1000
# The contact sheet shows this many pictures, evenly spread.
SHEET_PICTURES = 12
SHEET_COLUMNS = 4
# Checkerboard behind the pictures, so transparency shows.
CHECKER_SIZE = 8
CHECKER_LIGHT = (204, 204, 204)
CHECKER_DARK = (140, 140, 140)
# The smallest picture edge in a new window; small files are scaled up by a
# whole factor so that each picture pixel stays a square block.
MIN_WINDOW_EDGE = 240


class UserError(Exception):
    """A mistake in what the user asked for: reported in one line, no traceback."""


# ---------------------------------------------------------------------------
# Engine modules. They live in the build tree; run.sh puts them on the path.

def import_engine():
    try:
        import vell
        import quaxel
        import _videoplayer
    except ImportError as e:
        raise UserError("cannot import the engine modules (%s); build them with ./run.sh" % e)
    # The sound layers: ovra2 for Ovra2Sink, waveout for WaveOutAudioSink.
    layers = {}
    for name in ("ovra2", "waveout"):
        try:
            layers[name] = __import__(name)
        except ImportError:
            pass
    return vell, quaxel, layers, _videoplayer


# ---------------------------------------------------------------------------
# Reading the file's own block list, for the count of dropped pictures.

_EBML_UNKNOWN = -1
_ID_SEGMENT = 0x18538067
_ID_INFO = 0x1549A966
_ID_TIMESTAMP_SCALE = 0x2AD7B1
_ID_TRACKS = 0x1654AE6B
_ID_TRACK_ENTRY = 0xAE
_ID_TRACK_NUMBER = 0xD7
_ID_TRACK_TYPE = 0x83
_ID_CLUSTER = 0x1F43B675
_ID_CLUSTER_TIMESTAMP = 0xE7
_ID_SIMPLE_BLOCK = 0xA3
_ID_BLOCK_GROUP = 0xA0
_ID_BLOCK = 0xA1
# Elements that end an unknown-size Cluster.
_SEGMENT_LEVEL = {_ID_CLUSTER, 0x1C53BB6B, 0x1254C367, 0x1941A469, 0x1043A770,
                  _ID_INFO, _ID_TRACKS, 0x114D9B74}


def _read_vint(data, pos, keep_marker):
    if pos >= len(data):
        raise ValueError("past the end")
    first = data[pos]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    if length > 8 or pos + length > len(data):
        raise ValueError("bad number")
    value = first if keep_marker else first & (0xFF >> length)
    for b in data[pos + 1:pos + length]:
        value = (value << 8) | b
    if not keep_marker and value == (1 << (7 * length)) - 1:
        value = _EBML_UNKNOWN
    return value, pos + length


def _elements(data, pos, end):
    """Yields (id, payload start, payload end) of the elements in [pos, end);
    an unknown-size Segment reaches to the end, an unknown-size Cluster to the
    next element of the segment level."""
    while pos < end:
        eid, p = _read_vint(data, pos, True)
        size, p = _read_vint(data, p, False)
        if size == _EBML_UNKNOWN and eid == _ID_SEGMENT:
            yield eid, p, end
            return
        if size == _EBML_UNKNOWN:
            stop = p
            while stop < end:
                cid, q = _read_vint(data, stop, True)
                if cid in _SEGMENT_LEVEL:
                    break
                csize, q = _read_vint(data, q, False)
                if csize == _EBML_UNKNOWN:
                    raise ValueError("nested unknown size")
                stop = q + csize
            yield eid, p, min(stop, end)
            pos = stop
        else:
            yield eid, p, min(p + size, end)
            pos = p + size


def _uint(data, start, end):
    value = 0
    for b in data[start:end]:
        value = (value << 8) | b
    return value


def video_block_times(path):
    """The timestamps (ns) of the video track's pictures, or None when the file
    cannot be read this way (the player reports why)."""
    blocks = scan_blocks(path)
    return blocks[0] if blocks else None


def scan_blocks(path):
    """(the video track's picture timestamps, the first audio timestamp or
    None), all in ns; None when the file cannot be read this way."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        pos = 0
        segment = None
        for eid, start, end in _elements(data, 0, len(data)):
            if eid == _ID_SEGMENT:
                segment = (start, end)
                break
        if segment is None:
            return None
        scale = 1000000
        video_track = audio_track = None
        times = []
        audio = []
        for eid, start, end in _elements(data, *segment):
            if eid == _ID_INFO:
                for cid, cs, ce in _elements(data, start, end):
                    if cid == _ID_TIMESTAMP_SCALE:
                        scale = _uint(data, cs, ce)
            elif eid == _ID_TRACKS:
                for cid, cs, ce in _elements(data, start, end):
                    if cid != _ID_TRACK_ENTRY:
                        continue
                    number = kind = None
                    for fid, fs, fe in _elements(data, cs, ce):
                        if fid == _ID_TRACK_NUMBER:
                            number = _uint(data, fs, fe)
                        elif fid == _ID_TRACK_TYPE:
                            kind = _uint(data, fs, fe)
                    if kind == 1 and video_track is None:
                        video_track = number
                    elif kind == 2 and audio_track is None:
                        audio_track = number
            elif eid == _ID_CLUSTER:
                base = 0
                for cid, cs, ce in _elements(data, start, end):
                    if cid == _ID_CLUSTER_TIMESTAMP:
                        base = _uint(data, cs, ce)
                    elif cid == _ID_SIMPLE_BLOCK:
                        _add_block(data, cs, ce, base, scale, video_track, times, audio_track, audio)
                    elif cid == _ID_BLOCK_GROUP:
                        for bid, bs, be in _elements(data, cs, ce):
                            if bid == _ID_BLOCK:
                                _add_block(data, bs, be, base, scale, video_track, times, audio_track, audio)
        return sorted(times), (min(audio) if audio else None)
    except (OSError, ValueError, IndexError, struct.error):
        return None


def _add_block(data, start, end, base, scale, video_track, times, audio_track, audio):
    track, p = _read_vint(data, start, False)
    if track not in (video_track, audio_track) or p + 3 > end:
        return
    relative = struct.unpack(">h", data[p:p + 2])[0]
    t = max(0, base + relative) * scale
    if track == video_track:
        times.append(t)
    elif not audio:
        audio.append(t)


# ---------------------------------------------------------------------------
# Pictures kept for --sheet: a bounded, evenly thinned selection.

class SheetKeeper:
    """Keeps every n-th shown picture, doubling n whenever the list grows too
    long, so memory stays bounded however long the file is."""

    def __init__(self, limit=4 * SHEET_PICTURES):
        self.limit = limit
        self.stride = 1
        self.seen = 0
        self.pictures = []  # (width, height, BGRA bytes)

    def offer(self, width, height, pixels):
        if self.seen % self.stride == 0:
            self.pictures.append((width, height, bytes(pixels)))
            if len(self.pictures) > self.limit:
                self.pictures = self.pictures[::2]
                self.stride *= 2
        self.seen += 1

    def chosen(self, count=SHEET_PICTURES):
        n = min(count, len(self.pictures))
        return [self.pictures[i * len(self.pictures) // n] for i in range(n)]


def bgra_surface(pygame, width, height, pixels):
    """A pygame surface with per-pixel alpha holding BGRA8 rows without gaps."""
    surface = pygame.Surface((width, height), pygame.SRCALPHA, 32)
    if surface.get_masks() != (0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000) or \
            surface.get_pitch() != width * 4:
        # Not this machine's layout: go through RGBA.
        rgba = bytearray(pixels)
        rgba[0::4], rgba[2::4] = pixels[2::4], pixels[0::4]
        return pygame.image.frombuffer(bytes(rgba), (width, height), "RGBA").copy()
    surface.get_buffer().write(bytes(pixels), 0)
    return surface


def make_contact_sheet(pygame, pictures, columns=SHEET_COLUMNS):
    """One image of the pictures in a grid. A file may change its picture size
    midway, so each cell is as large as the largest picture and every picture
    sits in its cell at its own size."""
    cell_w = max(w for w, _, _ in pictures)
    cell_h = max(h for _, h, _ in pictures)
    cols = min(columns, len(pictures))
    rows = (len(pictures) + cols - 1) // cols
    sheet = pygame.Surface((cols * cell_w, rows * cell_h), pygame.SRCALPHA, 32)
    sheet.fill((0, 0, 0, 255))
    for i, (w, h, pixels) in enumerate(pictures):
        x = (i % cols) * cell_w + (cell_w - w) // 2
        y = (i // cols) * cell_h + (cell_h - h) // 2
        sheet.fill((0, 0, 0, 0), (x, y, w, h))
        sheet.blit(bgra_surface(pygame, w, h, pixels), (x, y), special_flags=pygame.BLEND_RGBA_MAX)
    return sheet


def import_pygame():
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    try:
        import pygame
    except ImportError:
        raise UserError("pygame is missing (Debian package python3-pygame)")
    return pygame


# ---------------------------------------------------------------------------
# Sound: which sink each player gets.

class Audio:
    """Opens the output device once and makes one sink per player: Ovra2Sink
    on its own ovra2 channel, or WaveOutAudioSink on the wave output."""

    def __init__(self, vp, modules, kind, volume, wav):
        self.vp = vp
        self.kind = kind
        self.volume = volume
        self.wav = wav
        self.device = None
        self.closed = False
        self.channels_in_use = set()
        self.next_channel = 0
        if kind == "none":
            return
        cls = "Ovra2Sink" if kind == "ovra2" else "WaveOutAudioSink"
        self.layer = modules.get(kind)
        if self.layer is None or not hasattr(vp, cls):
            raise UserError("the %s sink is not built here; play with --sink none" % kind)
        device_name = "wav:" + wav if wav else "auto"
        try:
            opened = self.layer.open_device(device_name)
        except (OSError, ValueError) as e:
            raise UserError("cannot open the sound device %s: %s" % (device_name, e))
        if wav and not opened:
            raise UserError("cannot write %s" % wav)
        self.device = self.layer.device_kind() or "no"
        if wav:
            self.device = "WAV (%s)" % wav
        elif not opened:
            self.device = "no (a clock plays instead)"
        self.channel_count = getattr(self.layer, "CHANNEL_COUNT", 1 << 30)

    def make_sink(self):
        """(sink, channel) for a new player; channel is None without ovra2."""
        if self.kind == "none":
            return None, None
        if self.kind == "waveout":
            return self.vp.WaveOutAudioSink(), None
        free = [c for c in range(self.channel_count) if c not in self.channels_in_use] \
            if self.channel_count < 1 << 30 else [self.next_channel]
        if not free:
            raise UserError("ovra2 has %d channels: play at most that many files with sound, or --sink none"
                            % self.channel_count)
        # Round robin, so a replay does not share the channel of the player being torn down.
        channel = min(free, key=lambda c: (c - self.next_channel) % max(self.channel_count, c + 1))
        self.next_channel = channel + 1
        if self.channel_count < 1 << 30:
            self.next_channel %= self.channel_count
        self.channels_in_use.add(channel)
        sink = self.vp.Ovra2Sink(self.layer.GetDirectSoundPtr(), self.layer.GetStreamPositionPtr(), channel)
        if self.volume is not None:
            sink.volume = self.volume
        return sink, channel

    def release(self, channel):
        self.channels_in_use.discard(channel)

    def played_seconds(self, channel):
        """What the device has played on an ovra2 channel since its last start
        marker, or None where the layer does not tell."""
        if self.kind != "ovra2" or channel is None or not hasattr(self.layer, "position"):
            return None
        return self.layer.position(channel) / (2 * 48000.0)

    def close(self):
        """Closes the device, so a WAV file is complete."""
        if self.kind != "none" and hasattr(self.layer, "close_device"):
            self.layer.close_device()
        self.closed = True

    def describe(self):
        if self.kind == "none":
            return "none (--sink none)"
        text = "%s sink on the %s device" % (self.kind, self.device)
        if self.wav and self.closed:
            try:
                frames, rate = wav_frames(self.wav)
                text += ", %d frames at %d Hz written" % (frames, rate)
            except (OSError, ValueError) as e:
                text += " (cannot read it back: %s)" % e
        return text


def wav_frames(path):
    """(frames, rate) of a RIFF WAV file of any sample format (also 32-bit
    float, which the wave module does not read)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a WAV file")
    pos, rate, align = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid == b"fmt " and size >= 16:
            rate, align = struct.unpack("<I", data[pos + 12:pos + 16])[0], struct.unpack("<H", data[pos + 20:pos + 22])[0]
        elif cid == b"data" and rate and align:
            return min(size, len(data) - pos - 8) // align, rate
        pos += 8 + size + (size & 1)
    raise ValueError("no sound data in it")


# ---------------------------------------------------------------------------
# One file being played.

class Playback:
    """A file, its stream, sink, player and texture, held as a script holds them."""

    def __init__(self, engine, audio, path, index, options):
        self.vell, self.quaxel, _, self.vp = engine
        self.audio = audio
        self.path = path
        self.index = index
        self.options = options
        self.looped = options.loop
        self.texture = None
        self.writes_seen = 0
        self.shown = 0
        self.size = (0, 0)
        self.sheet = SheetKeeper() if options.sheet else None
        self.error = None
        self.done = False
        self.seeked = False
        # --seek: once playing.
        self.pending_seek = int(options.seek * 1e9) if options.seek is not None else None
        self.last_media_time = 0
        self.max_gap_ns = None
        self.rebufferings = 0
        self.player = None
        self.stream = None
        self.blocks = None
        self.channel = None
        self.info_size = None
        self.duration = 0
        self._start(self.looped)

    def _start(self, looped):
        try:
            self.stream = self.vell.FileStream(self.path)
        except OSError as e:
            raise UserError("cannot open %s: %s" % (self.path, e.strerror or e))
        sink, self.channel = self.audio.make_sink()
        try:
            player = self.vp.VideoPlayer(self.stream, sink, 0, looped)
        except (MemoryError, RuntimeError, ValueError) as e:
            raise UserError("cannot play %s: %s" % (self.path, e))
        # The callbacks reach this object through a weak reference, so the
        # player is not kept alive through its own callback fields.
        me = weakref.ref(self)
        player.on_state_change = lambda pl: me() and me().on_state_change(pl)
        player.on_error = lambda pl: me() and me().on_error(pl)
        player.on_create_textures = lambda pl, w, h: me() and me().on_create_textures(pl, w, h)
        self.player = player
        self.sink = sink
        self.looped = looped
        self.done = False
        self.error = None

    # -- callbacks (the script thread, inside vell.tick) --
    def on_state_change(self, player):
        if player is not self.player:
            return  # a player this script has replaced
        name = self.state_name()
        self.options.out.event("%sstate: %s" % (self.label(), name))
        if player.state == self.vp.State.DONE:
            self.done = True
        elif player.state == self.vp.State.BUFFERING:
            self.rebufferings += 1

    def on_error(self, player):
        if player is not self.player:
            return  # a player this script has replaced
        try:
            player.validate()
        except self.vp.VideoPlayerError as e:
            self.error = str(e)
        else:
            self.error = "playback failed"
        self.options.out.event("%serror: %s" % (self.label(), self.error))
        self.done = True

    def on_create_textures(self, player, width, height):
        if player is not self.player:
            return
        # The player holds its texture only weakly: this object keeps it.
        self.texture = self.quaxel.QuaTextureRes(width, height)
        self.writes_seen = 0
        player.bgra_texture = self.texture

    # -- once per engine frame, after vell.tick() --
    def before_tick(self):
        # Read before the frame: every picture due at this time was due at
        # the frame's own update, so the count of due pictures never runs ahead.
        self.last_media_time = self.player.media_time

    def after_tick(self):
        p = self.player
        if self.texture is not None:
            writes = self.texture.region_writes
            if writes != self.writes_seen:
                self.writes_seen = writes
                self.picture_written()
                self.measure_gap()
        if self.pending_seek is not None and p.state == self.vp.State.PLAYING:
            p.seek(self.pending_seek)
            self.pending_seek = None
            self.seeked = True

    def measure_gap(self):
        """Picture to sound: the picture just written is the newest one due at
        the player's media time (the controller's rule); the sound is what the
        device has played since the start marker at the first audio block.
        Measured from the start until the first seek or loop, where the start
        marker's time is known."""
        if self.seeked or self.looped or self.player.state != self.vp.State.PLAYING:
            return
        if self.blocks is None:
            self.blocks = scan_blocks(self.path) or ([], None)
        times, audio_start = self.blocks
        played = self.audio.played_seconds(self.channel)
        if not times or audio_start is None or played is None:
            return
        now = self.player.media_time
        i = bisect.bisect_right(times, now)
        picture = times[i - 1] if i else times[0]
        gap = abs(picture - (audio_start + played * 1e9))
        if self.max_gap_ns is None or gap > self.max_gap_ns:
            self.max_gap_ns = gap

    def picture_written(self):
        tex = self.texture
        self.size = (tex.width, tex.height)
        if self.options.frames:
            name = "frame_%06d.png" % self.shown
            if len(self.options.files) > 1:
                name = "%d_%s" % (self.index, name)
            try:
                tex.save_png(os.path.join(self.options.frames, name))
            except (OSError, RuntimeError) as e:
                self.options.out.event("cannot write %s: %s" % (name, e))
        if self.sheet is not None:
            self.sheet.offer(tex.width, tex.height, tex.pixels())
        self.shown += 1

    def video_size(self):
        """(width, height) once the headers are parsed, (0, 0) without video,
        None before."""
        if self.info_size is None and self.player is not None:
            try:
                info = self.player.get_video_info()
            except self.vp.VideoPlayerError:
                return None
            self.info_size = (info["width"], info["height"])
        return self.info_size

    # -- commands --
    def toggle_pause(self, pause):
        if pause:
            self.player.pause()
        else:
            self.player.resume()

    def seek_by(self, delta_ns):
        duration = self.player.duration
        target = max(0, min(self.player.media_time, duration or self.player.media_time) + delta_ns)
        if duration and target >= duration:
            target = max(0, duration - 1)
        self.seek_to(target)

    def restart(self):
        self.seek_to(0)

    def seek_to(self, target):
        """A player that has finished takes no more seeks: a new one on the
        same file is made and seeks once it plays."""
        self.seeked = True
        state = self.player.state
        if state == self.vp.State.DONE:
            self.replace(self.looped)
            self.pending_seek = target or None
        elif state == self.vp.State.PLAYING:
            self.player.seek(target)
        else:
            # Still buffering (after the start or a seek): the controller
            # does not take a second seek then, so this one waits; the latest wins.
            self.pending_seek = target
        self.done = False

    def replace(self, looped):
        """A new player on the same file; the old one is torn down by the engine."""
        self.seeked = True
        self.player = None
        self.audio.release(self.channel)
        self._start(looped)

    def close(self):
        self.duration = self.player.duration if self.player else 0
        self.player = None
        self.sink = None
        self.stream = None

    # -- texts --
    def label(self):
        return "[%s] " % os.path.basename(self.path) if len(self.options.files) > 1 else ""

    def state_name(self):
        try:
            return self.vp.State(self.player.state).name
        except ValueError:
            return str(self.player.state)

    def summary(self):
        lines = []
        duration = self.player.duration if self.player else self.duration
        lines.append("file:              %s (%.2f s)" % (self.path, duration / 1e9))
        lines.append("pictures shown:    %d (%dx%d)" % (self.shown, self.size[0], self.size[1]))
        if self.blocks is None:
            self.blocks = scan_blocks(self.path) or ([], None)
        times = self.blocks[0]
        if times and not self.looped and not self.seeked:
            if self.done:
                due = len(times)
                what = "in the file"
            else:
                due = sum(1 for t in times if t <= self.last_media_time)
                what = "due when stopped"
            if due >= self.shown:
                lines.append("pictures dropped:  %d (late, of %d %s)" % (due - self.shown, due, what))
        lines.append("audio:             %s" % self.audio.describe())
        if self.max_gap_ns is not None:
            lines.append("picture to sound:  %.1f ms largest gap" % (self.max_gap_ns / 1e6))
        if self.error:
            lines.append("error:             %s" % self.error)
        return lines


# ---------------------------------------------------------------------------
# Output for the headless mode: events between progress lines.

class Output:
    def __init__(self, stream=sys.stderr):
        self.stream = stream
        self.terminal = stream.isatty()
        self.progress_shown = False

    def _clear(self):
        if self.terminal and self.progress_shown:
            self.stream.write("\r%-78s\r" % "")
            self.progress_shown = False

    def event(self, text):
        self._clear()
        self.stream.write(text + "\n")
        self.stream.flush()

    def progress(self, playbacks, ticks):
        if self.terminal:
            if ticks % 4:
                return
            parts = [_progress_text(pb, bar=len(playbacks) == 1) for pb in playbacks]
            self.stream.write("\r" + "  ".join(parts)[:78].ljust(78 if self.progress_shown else 0))
            self.progress_shown = True
        elif ticks % int(round(1 / TICK_SECONDS)) == 0:
            self.stream.write("  ".join(_progress_text(pb, bar=False) for pb in playbacks) + "\n")
        self.stream.flush()

    def finish(self):
        self._clear()


def _progress_text(pb, bar):
    p = pb.player
    now, duration = p.media_time, p.duration
    text = "%s%7.2f / %.2f s  %-19s" % (pb.label(), now / 1e9, duration / 1e9, pb.state_name())
    if bar:
        width = 30
        filled = int(width * min(1.0, now / duration)) if duration else 0
        text = "[%s%s] %s" % ("#" * filled, "." * (width - filled), text)
    return text


# ---------------------------------------------------------------------------
# The window.

class Window:
    """Draws each player's texture in its own tile, scaled to fit keeping its
    aspect, with alpha over a checkerboard."""

    def __init__(self, pygame, tiles, caption="play"):
        self.pg = pygame
        self.tiles = tiles
        pygame.display.init()
        cols, rows = self.grid(len(tiles))
        w, h = self.initial_tile_size()
        self.surface = pygame.display.set_mode((cols * w, rows * h), pygame.RESIZABLE)
        pygame.display.set_caption(caption)
        self.checkers = {}  # size -> checkerboard surface
        self.cache = {}  # tile index -> (writes, surface)

    @staticmethod
    def grid(n):
        cols = int(math.ceil(math.sqrt(n)))
        rows = int(math.ceil(n / cols))
        return cols, rows

    def initial_tile_size(self):
        sizes = [t.expected_size() for t in self.tiles]
        widths = [w for w, h in sizes if w and h]
        heights = [h for w, h in sizes if w and h]
        w, h = (max(widths), max(heights)) if widths else (320, 180)
        factor = max(1, int(math.ceil(MIN_WINDOW_EDGE / max(1, min(w, h)))))
        return w * factor, h * factor

    def window_id(self):
        info = self.pg.display.get_wm_info()
        return info.get("window")

    def _checkerboard(self, size):
        board = self.checkers.get(size)
        if board is None:
            board = self.pg.Surface(size)
            board.fill(CHECKER_LIGHT)
            for y in range(0, size[1], CHECKER_SIZE):
                # Light in the top left square, then alternating.
                for x in range((1 - (y // CHECKER_SIZE) % 2) * CHECKER_SIZE, size[0], 2 * CHECKER_SIZE):
                    board.fill(CHECKER_DARK, (x, y, CHECKER_SIZE, CHECKER_SIZE))
            if len(self.checkers) > 16:  # sizes of a window being resized
                self.checkers.clear()
            self.checkers[size] = board
        return board

    @staticmethod
    def fit(picture, area):
        """The largest rectangle of the picture's aspect inside area, centred."""
        pw, ph = picture
        ax, ay, aw, ah = area
        if pw <= 0 or ph <= 0 or aw <= 0 or ah <= 0:
            return (ax, ay, 0, 0)
        scale = min(aw / pw, ah / ph)
        w, h = max(1, int(round(pw * scale))), max(1, int(round(ph * scale)))
        return (ax + (aw - w) // 2, ay + (ah - h) // 2, w, h)

    def tile_areas(self):
        W, H = self.surface.get_size()
        cols, rows = self.grid(len(self.tiles))
        tw, th = W // cols, H // rows
        return [((i % cols) * tw, (i // cols) * th, tw, th) for i in range(len(self.tiles))]

    def resized(self):
        self.surface = self.pg.display.get_surface()

    def draw(self):
        pg = self.pg
        self.surface.fill((0, 0, 0))
        for i, (tile, area) in enumerate(zip(self.tiles, self.tile_areas())):
            size = tile.picture_size()
            if not size[0] or not size[1]:
                continue
            rect = self.fit(size, area)
            key = tile.picture_version()
            cached = self.cache.get(i)
            if cached is None or cached[0] != key or cached[1].get_size() != rect[2:]:
                picture = bgra_surface(pg, size[0], size[1], tile.picture_pixels())
                if picture.get_size() != rect[2:]:
                    # Nearest pixels, so what is drawn is the picture's own colours.
                    picture = pg.transform.scale(picture, rect[2:])
                cached = (key, picture)
                self.cache[i] = cached
            self.surface.blit(self._checkerboard(rect[2:]), rect[:2])
            self.surface.blit(cached[1], rect[:2])
        pg.display.flip()

    def set_title(self, text):
        self.pg.display.set_caption(text)


class TextureTile:
    """What the window draws for one Playback: its texture, if any."""

    def __init__(self, playback):
        self.pb = playback

    def picture_size(self):
        t = self.pb.texture
        return (t.width, t.height) if t is not None else (0, 0)

    def expected_size(self):
        return self.pb.texture and self.picture_size() or self.pb.video_size() or (0, 0)

    def picture_version(self):
        t = self.pb.texture
        return (id(t), t.region_writes) if t is not None else None

    def picture_pixels(self):
        return self.pb.texture.pixels()


def _title(playbacks):
    parts = []
    for pb in playbacks:
        p = pb.player
        parts.append("%s  %s  %.2f / %.2f s%s" % (os.path.basename(pb.path), pb.state_name(),
                                                   p.media_time / 1e9, p.duration / 1e9,
                                                   "  looped" if pb.looped else ""))
    return " | ".join(parts)


# ---------------------------------------------------------------------------
# Options.

class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UserError(message)


def parse_options(argv):
    ap = _Parser(prog="play.py", description="Plays WebM files through _videoplayer, as an engine script does.")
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
                    help="pause once the media time reaches SECONDS and say so on stdout")
    ap.add_argument("--trace", metavar="FILE.json", help="write a Chrome trace of the worker threads")
    o = ap.parse_args(argv)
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


# ---------------------------------------------------------------------------

def run(argv):
    o = parse_options(argv)
    o.out = Output()
    if o.frames:
        try:
            os.makedirs(o.frames, exist_ok=True)
        except OSError as e:
            raise UserError("cannot create %s: %s" % (o.frames, e.strerror))
    windowed = not o.headless and has_display()
    pygame = import_pygame() if (windowed or o.sheet) else None
    engine = import_engine()
    vell, quaxel, layers, vp = engine
    if windowed:
        try:
            pygame.display.init()
        except pygame.error as e:
            o.out.event("no window (%s): playing headless" % e)
            windowed = False
    if o.sink is None:
        o.sink = "ovra2"
        if "ovra2" not in layers or not hasattr(vp, "Ovra2Sink"):
            if o.wav or o.volume is not None:
                raise UserError("the ovra2 sink is not built here, and --wav and --volume need it")
            o.sink = "none"
            o.out.event("no ovra2 sink built here: playing silently")
    audio = Audio(vp, layers, o.sink, o.volume, o.wav)
    if o.trace:
        vell.start_trace(o.trace)
    vell.set_log_echo(False)  # printed between the progress lines instead
    vell.clear_log_lines()
    playbacks = [Playback(engine, audio, path, i, o) for i, path in enumerate(o.files)]
    window = None
    quit_requested = []
    signal.signal(signal.SIGTERM, lambda *_: quit_requested.append(True))
    paused_at_reported = False
    started = time.monotonic()
    deadline = started
    ticks = 0
    try:
        while not quit_requested:
            for pb in playbacks:
                pb.before_tick()
            vell.tick()
            for line in vell.log_lines():
                o.out.event(format_log_line(line))
            vell.clear_log_lines()
            for pb in playbacks:
                pb.after_tick()
            # The window opens once every file's picture size is known, during
            # the initial buffering (opening it takes long enough to make the
            # first pictures late once the clock runs). Until then, and for
            # files without pictures, the player reports as it does headless.
            if windowed and window is None and all(pb.done or pb.video_size() for pb in playbacks) \
                    and any(pb.video_size() != (0, 0) for pb in playbacks if pb.video_size()):
                try:
                    window = Window(pygame, [TextureTile(pb) for pb in playbacks])
                except pygame.error as e:
                    o.out.event("no window (%s): playing headless" % e)
                    windowed = False
            if window is not None:
                if not handle_events(pygame, window, playbacks):
                    break
                window.draw()
                window.set_title(_title(playbacks))
            else:
                o.out.progress(playbacks, ticks)
                if all(pb.done for pb in playbacks):
                    break
            if o.pause_at is not None and not paused_at_reported:
                paused_at_reported = pause_at(o, playbacks, window, ticks)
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
    return finish(o, engine, audio, playbacks, pygame)


def pause_at(o, playbacks, window, ticks):
    """Pauses every player at the asked media time; once the pictures have
    stood still for a few frames (and the window shows them), says so on
    stdout with the window id, for a screenshot."""
    state = o.__dict__.setdefault("_pause_state", {"paused": False, "stable": 0, "writes": None})
    if not state["paused"]:
        if all(pb.player.media_time >= o.pause_at * 1e9 and pb.texture is not None for pb in playbacks):
            for pb in playbacks:
                pb.player.pause()
            state["paused"] = True
        return False
    writes = tuple(pb.writes_seen for pb in playbacks)
    state["stable"] = state["stable"] + 1 if writes == state["writes"] else 0
    state["writes"] = writes
    if state["stable"] < 10:
        return False
    wid = window.window_id() if window is not None else None
    sys.stdout.write("paused at %.3f s, pictures %s, window %s\n" % (
        min(pb.player.media_time for pb in playbacks) / 1e9,
        ",".join(str(pb.shown) for pb in playbacks),
        "0x%x" % wid if wid else "none"))
    sys.stdout.flush()
    return True


def handle_events(pygame, window, playbacks):
    for event in pygame.event.get():
        if event.type == pygame.QUIT:
            return False
        if event.type in (pygame.VIDEORESIZE, getattr(pygame, "WINDOWRESIZED", -1)):
            window.resized()
        elif event.type == pygame.KEYDOWN:
            key = event.key
            if key in (pygame.K_q, pygame.K_ESCAPE):
                return False
            if key == pygame.K_SPACE:
                pause = not all(pb.player.is_paused for pb in playbacks)
                for pb in playbacks:
                    pb.toggle_pause(pause)
            elif key in (pygame.K_LEFT, pygame.K_RIGHT):
                for pb in playbacks:
                    pb.seek_by(SEEK_STEP_NS if key == pygame.K_RIGHT else -SEEK_STEP_NS)
            elif key == pygame.K_HOME:
                for pb in playbacks:
                    pb.restart()
            elif key == pygame.K_l:
                for pb in playbacks:
                    pb.replace(not pb.looped)
    return True


def format_log_line(line):
    if isinstance(line, str):
        return line
    if isinstance(line, dict):
        return "[%s/%s] %s" % (line.get("module", ""), line.get("channel", ""), line.get("text", ""))
    if isinstance(line, (tuple, list)) and len(line) >= 3:
        return "[%s/%s] %s" % (line[0], line[1], line[-1])
    return str(line)


def finish(o, engine, audio, playbacks, pygame):
    vell, _, _, vp = engine
    errors = [pb.error for pb in playbacks if pb.error]
    sheets = [(pb, pb.sheet.chosen()) for pb in playbacks if pb.sheet is not None and pb.sheet.pictures]
    # Dropping the players hands them to the engine's deferred teardown; a few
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
        o.out.event(format_log_line(line))
    if o.trace:
        try:
            vell.stop_trace()
        except (OSError, RuntimeError) as e:
            o.out.event("cannot write %s: %s" % (o.trace, e))
    for pb, chosen in sheets:
        path = o.sheet
        if len(playbacks) > 1:
            base, ext = os.path.splitext(o.sheet)
            path = "%s_%d%s" % (base, pb.index, ext or ".png")
        try:
            pygame.image.save(make_contact_sheet(pygame, chosen), path)
        except (pygame.error, OSError) as e:
            o.out.event("cannot write %s: %s" % (path, e))
    stats = vell.statistics()
    for lines in (pb.summary() for pb in playbacks):
        print("\n".join(lines))
    several = " (all players)" if len(playbacks) > 1 else ""
    rebufferings = sum(pb.rebufferings for pb in playbacks)
    # Where the pictures went, from the module's own counts.
    print("pictures by stage: %d shown (%d late), dropped %d by the decoder, %d by the converter, "
          "%d by the controller%s" % (
              stats.get("VideoPlayer/picturesShown", 0), stats.get("VideoPlayer/picturesShownLate", 0),
              stats.get("VideoPlayer/picturesDroppedByDecoder", 0),
              stats.get("VideoPlayer/picturesDroppedByConverter", 0),
              stats.get("VideoPlayer/picturesDroppedByController", 0), several))
    print("initial buffering: %d ms%s" % (stats.get("VideoPlayer/initialBuffering", 0), several))
    print("rebuffering:       %d times, %d ms%s" % (rebufferings, stats.get("VideoPlayer/buffering", 0), several))
    # The teardown stopwatch counts microseconds.
    print("teardown:          %.3f ms%s" % (stats.get("VideoPlayer/destructorTime", 0) / 1000.0, several))
    sys.stdout.flush()
    for e in errors:
        sys.stderr.write("play.py: %s\n" % e)
    return 1 if errors else 0


def main(argv=None):
    try:
        return run(sys.argv[1:] if argv is None else argv)
    except UserError as e:
        sys.stderr.write("play.py: %s\n" % e)
        return 2
    except BrokenPipeError:
        return 1


if __name__ == "__main__":
    sys.exit(main())
