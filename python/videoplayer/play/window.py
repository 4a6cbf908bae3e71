"""The window: each player's texture in its own tile, scaled to fit keeping
its aspect (alpha over a checkerboard, opaque video straight), with a strip
below it that shows the pause state, the position and the buffered range.

Cost: SDL draws through the window's own framebuffer where the machine has
no GPU (software OpenGL would cost more than the video), a tile is drawn only
when its picture, its strip, its size or an expose asks for it, and each
picture is copied once: an opaque one at its own size straight from the
texture's buffer into the window's framebuffer, others into a surface kept
per size."""
from __future__ import annotations

import math
import os

from videoplayer.play.sheet import BGRA_MASKS, bgra_surface

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    from collections.abc import Sequence
    from types import ModuleType

    import quaxel
    from pygame import Surface
    from videoplayer.play.session import Playback

    Rect = tuple[int, int, int, int]
    BarKey = tuple[bool, int, int]

CHECKER_SIZE = 8
CHECKER_LIGHT = (204, 204, 204)
CHECKER_DARK = (140, 140, 140)
# The smallest picture edge in a new window; small files are scaled up by a
# whole factor so that each picture pixel stays a square block.
MIN_WINDOW_EDGE = 240
BAR_HEIGHT = 12
# BGRA8 read as 32-bit words with the alpha byte ignored.
OPAQUE_MASKS = (0x00FF0000, 0x0000FF00, 0x000000FF, 0)
ICON_WIDTH = 14
BAR_BACK = (40, 40, 40)
BAR_BUFFERED = (95, 95, 95)
BAR_PLAYED = (220, 220, 220)
BAR_PAUSED = (235, 175, 0)


def choose_renderer() -> None:
    """Before the display opens: without a GPU, SDL's accelerated window
    surface is software OpenGL, slower than blitting into the X server's
    framebuffer. The user's own setting wins."""
    if not os.path.exists("/dev/dri"):
        os.environ.setdefault("SDL_FRAMEBUFFER_ACCELERATION", "0")


def pixels_view(tex: quaxel.QuaTextureRes) -> memoryview:
    """The texture's pixels in place where it lends its buffer, else a copy."""
    try:
        return memoryview(tex)  # type: ignore[arg-type]  # the texture lends its buffer
    except TypeError:
        return memoryview(tex.pixels())


class Tile:
    """What the window draws for one Playback."""

    def __init__(self, playback: Playback) -> None:
        self.pb = playback
        self.picture: Surface | None = None  # the picture surface at the texture's size
        self.scaled: Surface | None = None   # the picture at the tile's size
        self.key: tuple[tuple[int, int] | None, Rect, BarKey | None] | None = None  # what was drawn last
        self.rect: Rect | None = None        # where the picture was drawn last

    def expected_size(self) -> tuple[int, int]:
        """The picture size the tile is made for: the texture's, else the file's."""
        tex = self.pb.player.texture
        if tex is not None:
            return tex.width, tex.height
        return self.pb.video_size() or (0, 0)

    def opaque(self) -> bool:
        """Whether the file's pictures have no alpha channel."""
        info = self.pb.video_info()
        return info is not None and not info.alpha


class Window:
    """The pygame window that shows every Tile."""

    def __init__(self, pygame: ModuleType, tiles: Sequence[Tile], caption: str = "play") -> None:
        self.pg = pygame
        self.tiles = tiles
        cols, rows = self.grid(len(tiles))
        w, h = self.initial_tile_size()
        self.surface: Surface = pygame.display.set_mode((cols * w, rows * (h + BAR_HEIGHT)), pygame.RESIZABLE)
        pygame.display.set_caption(caption)
        self.checkers: dict[tuple[int, int], Surface] = {}
        self.exposed = True
        self.title = caption

    @staticmethod
    def grid(n: int) -> tuple[int, int]:
        """Columns and rows for n tiles."""
        cols = int(math.ceil(math.sqrt(n)))
        rows = int(math.ceil(n / cols))
        return cols, rows

    def initial_tile_size(self) -> tuple[int, int]:
        """A tile's size in a new window: the largest picture, scaled up by a whole factor when small."""
        sizes = [t.expected_size() for t in self.tiles]
        widths = [w for w, h in sizes if w and h]
        heights = [h for w, h in sizes if w and h]
        w, h = (max(widths), max(heights)) if widths else (320, 180)
        factor = max(1, int(math.ceil(MIN_WINDOW_EDGE / max(1, min(w, h)))))
        return w * factor, h * factor

    def window_id(self) -> int | None:
        """The window's X id, where there is one."""
        wid: int | None = self.pg.display.get_wm_info().get("window")
        return wid

    @staticmethod
    def fit(picture: tuple[int, int], area: Rect) -> Rect:
        """The largest rectangle of the picture's aspect inside area, centred."""
        pw, ph = picture
        ax, ay, aw, ah = area
        if pw <= 0 or ph <= 0 or aw <= 0 or ah <= 0:
            return (ax, ay, 0, 0)
        scale = min(aw / pw, ah / ph)
        w, h = max(1, int(round(pw * scale))), max(1, int(round(ph * scale)))
        return (ax + (aw - w) // 2, ay + (ah - h) // 2, w, h)

    def tile_areas(self) -> list[Rect]:
        """Each tile's rectangle in the window."""
        W, H = self.surface.get_size()
        cols, rows = self.grid(len(self.tiles))
        tw, th = W // cols, H // rows
        return [((i % cols) * tw, (i // cols) * th, tw, th) for i in range(len(self.tiles))]

    def resized(self) -> None:
        """After the window was resized: everything is drawn again."""
        self.surface = self.pg.display.get_surface()
        self.exposed = True

    def expose(self) -> None:
        """After the window was uncovered: everything is drawn again."""
        self.exposed = True

    def _checkerboard(self, size: tuple[int, int]) -> Surface:
        board = self.checkers.get(size)
        if board is None:
            board = self.pg.Surface(size)
            assert board is not None
            board.fill(CHECKER_LIGHT)
            for y in range(0, size[1], CHECKER_SIZE):
                for x in range((1 - (y // CHECKER_SIZE) % 2) * CHECKER_SIZE, size[0], 2 * CHECKER_SIZE):
                    board.fill(CHECKER_DARK, (x, y, CHECKER_SIZE, CHECKER_SIZE))
            if len(self.checkers) > 16:  # sizes of a window being resized
                self.checkers.clear()
            self.checkers[size] = board
        return board

    def draw(self) -> bool:
        """Draws the tiles that changed; True when anything was drawn."""
        dirty: list[Rect] = []
        force = self.exposed
        self.exposed = False
        if force:
            self.surface.fill((0, 0, 0))
        for tile, area in zip(self.tiles, self.tile_areas()):
            x, y, w, h = area
            picture_area = (x, y, w, max(0, h - BAR_HEIGHT))
            bar_area = (x, y + picture_area[3], w, min(h, BAR_HEIGHT))
            tex = tile.pb.player.texture if not tile.pb.player.closed else None
            version = (id(tex), tex.region_writes) if tex is not None else None
            bar = self._bar_key(tile.pb, bar_area)
            key = (version, area, bar)
            if not force and key == tile.key:
                continue
            drawn = tile.key
            if force or drawn is None or version != drawn[0] or area != drawn[1]:
                self._draw_picture(tile, tex, picture_area)
            self._draw_bar(bar, bar_area)
            tile.key = key
            dirty.append(area)
        if force:
            self.pg.display.flip()
        elif dirty:
            self.pg.display.update(dirty)
        return bool(dirty)

    def _draw_picture(self, tile: Tile, tex: quaxel.QuaTextureRes | None, area: Rect) -> None:
        if tex is None or not tex.width or not tex.height:
            return
        pg = self.pg
        size = (tex.width, tex.height)
        rect = self.fit(size, area)
        if rect != tile.rect:  # a new size or place: clear what the old one left
            self.surface.fill((0, 0, 0), area)
            tile.rect = rect
        opaque = tile.opaque()
        if opaque and size == rect[2:] and self._direct():
            # The common case: one copy, the texture's rows straight into the
            # window's framebuffer, no surface in between.
            tile.picture = tile.scaled = None
            self._copy_rows(tex, rect)
            return
        # Opaque video goes into a surface without alpha: its blit is a copy,
        # not a blend.
        flags, masks = (0, OPAQUE_MASKS) if opaque else (pg.SRCALPHA, BGRA_MASKS)
        picture = tile.picture
        if picture is None or picture.get_size() != size or picture.get_masks() != masks:
            picture = tile.picture = pg.Surface(size, flags, 32, masks)
            tile.scaled = None
        assert picture is not None
        if picture.get_pitch() == size[0] * 4:
            view = picture.get_view("0")
            with memoryview(view) as into, pixels_view(tex) as pixels:  # type: ignore[arg-type]  # a buffer
                into[:] = pixels
            del view  # unlocks the surface for the blit
        else:
            picture = bgra_surface(pg, size[0], size[1], tex.pixels())
        if picture.get_size() != rect[2:]:
            # Nearest pixels, so what is drawn is the picture's own colours.
            if tile.scaled is None or tile.scaled.get_size() != rect[2:]:
                tile.scaled = pg.Surface(rect[2:], flags, 32, masks)
            scaled: Surface = pg.transform.scale(picture, rect[2:], tile.scaled)
            picture = scaled
        if not opaque:
            self.surface.blit(self._checkerboard(rect[2:]), rect[:2])
        self.surface.blit(picture, rect[:2])

    def _direct(self) -> bool:
        """Whether the window's pixels are 32-bit words that BGRA8 rows fill
        as they are (the alpha byte lands in the unused one)."""
        s = self.surface
        return bool(s.get_bitsize() == 32 and s.get_masks()[:3] == OPAQUE_MASKS[:3])

    def _copy_rows(self, tex: quaxel.QuaTextureRes, rect: Rect) -> None:
        x, y, w, h = rect
        row = w * 4
        pitch = self.surface.get_pitch()
        view = self.surface.get_view("0")
        with memoryview(view) as into, pixels_view(tex) as pixels:  # type: ignore[arg-type]  # a buffer
            start = y * pitch + x * 4
            if pitch == row:
                into[start:start + row * h] = pixels
            else:
                for r in range(h):
                    into[start + r * pitch:start + r * pitch + row] = pixels[r * row:(r + 1) * row]
        del view

    @staticmethod
    def _bar_key(pb: Playback, area: Rect) -> BarKey | None:
        """What the strip shows, in its own pixels, so that it is redrawn
        only when a pixel of it changes."""
        p = pb.player
        if p.closed:
            return None
        width = max(0, area[2] - ICON_WIDTH)
        duration = p.duration
        if duration:
            played = int(width * min(1.0, pb.shown_time() / duration))
            buffered = int(width * min(1.0, p.buffered / duration))
        else:
            played = buffered = 0
        return (p.paused, played, buffered)

    def _draw_bar(self, key: BarKey | None, area: Rect) -> None:
        if key is None or area[3] <= 0:
            return
        paused, played, buffered = key
        x, y, w, h = area
        self.surface.fill(BAR_BACK, area)
        # The icon: two bars while paused, a filled square while playing.
        colour = BAR_PAUSED if paused else BAR_PLAYED
        if paused:
            self.surface.fill(colour, (x + 3, y + 2, 3, h - 4))
            self.surface.fill(colour, (x + 8, y + 2, 3, h - 4))
        else:
            self.surface.fill(colour, (x + 4, y + 3, h - 6, h - 6))
        bx = x + ICON_WIDTH
        self.surface.fill(BAR_BUFFERED, (bx, y + 4, buffered, h - 8))
        self.surface.fill(colour, (bx, y + 4, played, h - 8))

    def set_title(self, text: str) -> None:
        """The window's caption (set only when it changes)."""
        if text != self.title:  # the window manager redraws its frame for each new caption
            self.title = text
            self.pg.display.set_caption(text)
