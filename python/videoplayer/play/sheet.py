"""Pictures kept for --sheet: a bounded, evenly thinned selection, drawn as
one image at the end."""
from __future__ import annotations

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    from types import ModuleType

    from pygame import Surface

    Picture = tuple[int, int, bytes]


SHEET_PICTURES = 12
SHEET_COLUMNS = 4


class SheetKeeper:
    """Keeps every n-th shown picture, doubling n whenever the list grows too
    long, so memory stays bounded however long the file is."""

    def __init__(self, limit: int = 4 * SHEET_PICTURES) -> None:
        self.limit = limit
        self.stride = 1
        self.seen = 0
        self.pictures: list[Picture] = []  # (width, height, BGRA bytes)

    def offer(self, width: int, height: int, pixels: bytes | memoryview) -> None:
        """One more shown picture; kept when it falls on the stride."""
        if self.seen % self.stride == 0:
            self.pictures.append((width, height, bytes(pixels)))
            if len(self.pictures) > self.limit:
                self.pictures = self.pictures[::2]
                self.stride *= 2
        self.seen += 1

    def chosen(self, count: int = SHEET_PICTURES) -> list[Picture]:
        """`count` pictures spread evenly over what was kept."""
        n = min(count, len(self.pictures))
        return [self.pictures[i * len(self.pictures) // n] for i in range(n)]


BGRA_MASKS = (0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)


def bgra_surface(pygame: ModuleType, width: int, height: int, pixels: bytes | memoryview,
                 into: Surface | None = None) -> Surface:
    """A pygame surface with per-pixel alpha holding BGRA8 rows without gaps:
    `into` (a surface of bgra_surface's making at this size) when given, so
    a window reuses one surface and copies each picture once."""
    surface = into
    if surface is None:
        surface = pygame.Surface((width, height), pygame.SRCALPHA, 32, BGRA_MASKS)
    if surface.get_masks() == BGRA_MASKS and surface.get_pitch() == width * 4:
        surface.get_buffer().write(pixels, 0)
        return surface
    # Not this machine's layout: go through RGBA.
    rgba = bytearray(pixels)
    rgba[0::4], rgba[2::4] = pixels[2::4], pixels[0::4]
    converted: Surface = pygame.image.frombuffer(bytes(rgba), (width, height), "RGBA").copy()
    return converted


def make_contact_sheet(pygame: ModuleType, pictures: list[Picture], columns: int = SHEET_COLUMNS) -> Surface:
    """One image of the pictures in a grid. A file may change its picture size
    midway, so each cell is as large as the largest picture and every picture
    sits in its cell at its own size."""
    cell_w = max(w for w, _, _ in pictures)
    cell_h = max(h for _, h, _ in pictures)
    cols = min(columns, len(pictures))
    rows = (len(pictures) + cols - 1) // cols
    sheet: Surface = pygame.Surface((cols * cell_w, rows * cell_h), pygame.SRCALPHA, 32)
    sheet.fill((0, 0, 0, 255))
    for i, (w, h, pixels) in enumerate(pictures):
        x = (i % cols) * cell_w + (cell_w - w) // 2
        y = (i // cols) * cell_h + (cell_h - h) // 2
        sheet.fill((0, 0, 0, 0), (x, y, w, h))
        sheet.blit(bgra_surface(pygame, w, h, pixels), (x, y), special_flags=pygame.BLEND_RGBA_MAX)
    return sheet
