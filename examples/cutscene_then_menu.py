"""A game's start in pygame: a cutscene that any key skips, then a menu over
a looping background video. Up and down choose, Enter or Escape quits.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/cutscene_then_menu.py
        [--cutscene FILE.webm] [--background FILE.webm] [--max-frames N]

--max-frames N ends the cutscene after N engine frames, as a key would, and
the menu N frames later (the tests run it so, under a private display)."""
from __future__ import annotations

import os
import sys
import time

import pygame
from pygame.surface import Surface

import videoplayer

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "data")
BGRA = (0x00FF0000, 0x0000FF00, 0x000000FF, 0)  # the texture's bytes as 32-bit pixels, alpha unused
ITEMS = ("Continue", "New game", "Quit")


def picture_of(player: videoplayer.Player, surface: Surface | None) -> Surface | None:
    """The player's current picture in a surface of its size (`surface` reused when it fits)."""
    texture = player.texture
    if texture is None:
        return surface
    size = (texture.width, texture.height)
    if surface is None or surface.get_size() != size:
        surface = pygame.Surface(size, 0, 32, BGRA)
    surface.get_buffer().write(texture.pixels(), 0)
    return surface


class Frames:
    """One engine frame every 1/60 s; counts a stage's frames for --max-frames."""

    def __init__(self, limit: int | None) -> None:
        self.limit = limit
        self.count = 0

    def next(self) -> bool:
        """Runs one engine frame; False once the limit is reached."""
        videoplayer.tick()
        time.sleep(1 / 60)
        self.count += 1
        return self.limit is None or self.count < self.limit


def cutscene(screen: Surface, path: str, frames: Frames) -> bool:
    """Plays `path` scaled to the screen until its end, a key or the frame
    limit; False to quit the game."""
    surface = None
    with videoplayer.Player(path) as player:
        while not player.done:
            for event in pygame.event.get():
                if event.type == pygame.QUIT:
                    return False
                if event.type == pygame.KEYDOWN:
                    return True
            surface = picture_of(player, surface)
            if surface is not None:
                screen.blit(pygame.transform.scale(surface, screen.get_size()), (0, 0))
                pygame.display.flip()
            if not frames.next():
                return True
    return True


def menu(screen: Surface, path: str, frames: Frames) -> str:
    """The menu over the looping background video; the item chosen."""
    font = pygame.font.Font(None, 36)
    chosen = 0
    surface = None
    with videoplayer.Player(path, loop=True, sound=False) as background:
        while True:
            for event in pygame.event.get():
                if event.type == pygame.QUIT:
                    return "Quit"
                if event.type == pygame.KEYDOWN:
                    if event.key in (pygame.K_UP, pygame.K_DOWN):
                        chosen = (chosen + (1 if event.key == pygame.K_DOWN else -1)) % len(ITEMS)
                    elif event.key in (pygame.K_RETURN, pygame.K_ESCAPE):
                        return ITEMS[chosen] if event.key == pygame.K_RETURN else "Quit"
            surface = picture_of(background, surface)
            if surface is not None:
                screen.blit(pygame.transform.scale(surface, screen.get_size()), (0, 0))
            for i, item in enumerate(ITEMS):
                colour = (255, 220, 0) if i == chosen else (255, 255, 255)
                text = font.render(item, True, colour)
                screen.blit(text, text.get_rect(center=(screen.get_width() // 2, 90 + 50 * i)))
            pygame.display.flip()
            if not frames.next():
                return "Quit"


def main(argv: list[str]) -> int:
    """The cutscene, then the menu; the exit status."""
    args = dict(zip(argv[::2], argv[1::2]))
    frames = Frames(int(args["--max-frames"]) if "--max-frames" in args else None)
    pygame.display.init()
    pygame.font.init()
    screen = pygame.display.set_mode((640, 360))
    pygame.display.set_caption("cutscene, then the menu")
    go_on = cutscene(screen, args.get("--cutscene", os.path.join(DATA, "sample.webm")), frames)
    print("cutscene: %d frames" % frames.count)
    if go_on:
        frames.count = 0
        chosen = menu(screen, args.get("--background", os.path.join(DATA, "vp9_vorbis.webm")), frames)
        print("menu: %s after %d frames" % (chosen, frames.count))
    pygame.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
