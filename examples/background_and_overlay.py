"""A looping background video with a second video over it, blended by its
alpha channel (VP8 or VP9 with alpha, or AV1 with alpha), in pygame.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/background_and_overlay.py
        [--background FILE.webm] [--overlay FILE.webm] [--max-frames N]

The background loops silently; the overlay plays once with its sound, then
the window closes. --max-frames stops after N engine frames."""
from __future__ import annotations

import os
import sys
import time

import pygame
from pygame.surface import Surface

import videoplayer

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "data")
OPAQUE = (0x00FF0000, 0x0000FF00, 0x000000FF, 0)           # BGRA8 as 32-bit pixels, alpha unused
WITH_ALPHA = (0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)


def update(player: videoplayer.Player, surface: Surface | None, alpha: bool) -> Surface | None:
    """The player's picture in `surface` (made anew at a new size)."""
    texture = player.texture
    if texture is None:
        return surface
    size = (texture.width, texture.height)
    if surface is None or surface.get_size() != size:
        surface = pygame.Surface(size, pygame.SRCALPHA if alpha else 0, 32, WITH_ALPHA if alpha else OPAQUE)
    surface.get_buffer().write(texture.pixels(), 0)
    return surface


def main(argv: list[str]) -> int:
    """Plays the two videos until the overlay ends; the exit status."""
    args = dict(zip(argv[::2], argv[1::2]))
    limit = int(args["--max-frames"]) if "--max-frames" in args else None
    pygame.display.init()
    screen = pygame.display.set_mode((640, 360))
    pygame.display.set_caption("background and overlay")
    back_surface = over_surface = None
    frames = 0
    with videoplayer.Player(args.get("--background", os.path.join(DATA, "sample.webm")), loop=True,
                            sound=False) as background, \
            videoplayer.Player(args.get("--overlay", os.path.join(DATA, "vp9_alpha.webm"))) as overlay:
        while not overlay.done and not pygame.event.peek(pygame.QUIT) and (limit is None or frames < limit):
            videoplayer.tick()  # one engine frame for both players
            back_surface = update(background, back_surface, alpha=False)
            over_surface = update(overlay, over_surface, alpha=True)
            if back_surface is not None:
                screen.blit(pygame.transform.scale(back_surface, screen.get_size()), (0, 0))
            if over_surface is not None:
                # Centred at twice its size; the blit blends by the picture's alpha.
                big = pygame.transform.scale(over_surface, (over_surface.get_width() * 2,
                                                            over_surface.get_height() * 2))
                screen.blit(big, big.get_rect(center=screen.get_rect().center))
            pygame.display.flip()
            frames += 1
            time.sleep(1 / 60)
        print("frames:", frames, "background loops:", background.loops,
              "overlay shown:", overlay.stats().shown)
    pygame.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
