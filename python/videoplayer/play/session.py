"""One file being played: its videoplayer.Player and what the tool keeps
about it (pictures written, the sheet, errors, the pending seek)."""
from __future__ import annotations

import os

from videoplayer.play.options import UserError

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    from types import ModuleType

    import quaxel
    from videoplayer import Player, State, Stats, VideoInfo
    from videoplayer.play.options import Options
    from videoplayer.play.sheet import SheetKeeper
    from videoplayer.play.sound import Audio

SEEK_STEP = 5.0


class Playback:
    """One file's player and what the tool keeps about it."""
    player: Player
    """The file's current player (a new one after replace())."""

    def __init__(self, vp: ModuleType, audio: Audio, path: str, index: int, options: Options) -> None:
        self.vp = vp  # the videoplayer package
        self.audio = audio
        self.path = path
        self.index = index
        self.options = options
        self.looped = options.loop
        self.sheet: SheetKeeper | None = None
        if options.sheet:
            from videoplayer.play.sheet import SheetKeeper
            self.sheet = SheetKeeper()
        self.error: str | None = None
        self.done = False
        self.shown = 0
        self.size = (0, 0)
        self.pending_seek = options.seek
        self.info: VideoInfo | None = None
        self.final: tuple[float | None, Stats, VideoInfo | None] | None = None  # kept at close
        self._texture_seen: tuple[int | None, int] = (None, 0)
        self._start(self.looped)

    def _start(self, looped: bool) -> None:
        # Pictures nobody looks at are not copied into a texture: a headless
        # run saves the copy of each one (an 8 MB memmove at 1080p) and the
        # texture's memory. They are still timed, shown and counted.
        kw: dict[str, object] = {"sound": self.audio.sound_argument(), "loop": looped, "texture": self.options.pictures}
        if self.options.volume is not None:
            kw["volume"] = self.options.volume
        try:
            player: Player = self.vp.Player(self.path, **kw)
        except (OSError, self.vp.Error) as e:
            raise UserError("cannot play %s: %s" % (self.path, e))
        player.on_state = self.on_state
        player.on_error = self.on_error
        self.player = player
        self.looped = looped
        self.done = False
        self.error = None
        self._texture_seen = (None, 0)

    # -- events, from videoplayer.tick() --
    def on_state(self, state: State) -> None:
        """The player's on_state: printed; DONE marks the file done."""
        self.options.out.event("%sstate: %s" % (self.label(), state.name))
        if state == self.vp.State.DONE:
            self.done = True

    def on_error(self, reason: str) -> None:
        """The player's on_error: kept for the summary and the exit status."""
        # Not the end: sound that cannot play leaves the pictures playing,
        # and a failure that stops playback reaches DONE as well. Data that
        # ends early is told but is no failure (the player's error stays None).
        self.error = self.player.error
        self.options.out.event("%s%s: %s" % (self.label(), "error" if self.error else "warning", reason))

    # -- once per engine frame, after the tick --
    def after_tick(self) -> None:
        """Once per engine frame: notes a new picture, runs a pending seek."""
        p = self.player
        tex = p.texture
        if tex is not None and tex.region_writes:  # a texture just made holds no picture yet
            seen = (id(tex), tex.region_writes)
            if seen != self._texture_seen:
                self._texture_seen = seen
                self.picture_written(tex)
        if self.pending_seek is not None and p.state == self.vp.State.PLAYING:
            p.seek(self.pending_seek)
            self.pending_seek = None

    def picture_written(self, tex: quaxel.QuaTextureRes) -> None:
        """A new picture in the texture: counted, saved for --frames and --sheet."""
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

    def video_info(self) -> VideoInfo | None:
        """The package's VideoInfo once the headers are read, else None."""
        if self.info is None:
            try:
                self.info = self.player.video_info
            except self.vp.Error:
                return None
        return self.info

    def video_size(self) -> tuple[int, int] | None:
        """The picture size once the headers are read."""
        info = self.video_info()
        return (info.width, info.height) if info else None

    def shown_time(self) -> float:
        """The time of the picture on screen (what the title, --pause-at and
        the window show), or the clock before the first picture."""
        p = self.player
        t = p.frame_time
        return p.time if t is None else t

    # -- commands --
    def toggle_pause(self, pause: bool) -> None:
        """Pauses, or plays on."""
        if pause:
            self.player.pause()
        else:
            self.player.play()

    def seek_by(self, delta: float) -> None:
        """Seeks from the picture on screen, within the file."""
        p = self.player
        duration = p.duration
        target = max(0.0, self.shown_time() + delta)
        if duration is not None:
            target = min(target, duration)
        self.seek_to(target)

    def restart(self) -> None:
        """Plays from the start."""
        self.seek_to(0.0)

    def seek_to(self, target: float) -> None:
        """Seeks to `target` seconds."""
        self.player.seek(target)
        self.pending_seek = None
        self.done = False

    def replace(self, looped: bool) -> None:
        """A new player on the same file; the engine tears the old one down."""
        self._count_untextured(self.player.stats())
        self.player.close()
        self._start(looped)

    def close(self) -> None:
        """Closes the player, keeping what the summary needs."""
        p = self.player
        if not p.closed:
            stats = p.stats()
            self._count_untextured(stats)
            self.final = (p.duration, stats, self.video_info())
            p.close()

    def _count_untextured(self, stats: Stats) -> None:
        # Without a texture no write says a picture came up; the player's own
        # count does, once it closes.
        if not self.options.pictures:
            self.shown += stats.shown
            self.size = self.video_size() or self.size

    def label(self) -> str:
        """"[file.webm] " before a line, when several files play."""
        return "[%s] " % os.path.basename(self.path) if len(self.options.files) > 1 else ""

    def state_name(self) -> str:
        """The player's state, by name."""
        return self.player.state.name
