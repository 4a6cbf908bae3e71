"""A video in a pyglet window, its texture drawn each time a new picture
comes up; pyglet's clock runs the engine frames. Space pauses.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/pyglet_window.py [FILE.webm] [--max-frames N]

--max-frames stops after N engine frames."""
from __future__ import annotations

import os
import sys

import pyglet

import videoplayer

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "data")


class VideoWindow(pyglet.window.Window):  # type: ignore[misc]  # pyglet has no type hints
    """A window that shows one player's pictures, scaled to its size."""

    def __init__(self, player: videoplayer.Player, limit: int | None) -> None:
        super().__init__(640, 360, caption="videoplayer in pyglet", resizable=True)
        self.player = player
        self.limit = limit
        self.frames = 0
        self.image: pyglet.image.ImageData | None = None
        self.image_time: float | None = None
        pyglet.clock.schedule_interval(self.engine_frame, 1 / 60)

    def engine_frame(self, dt: float) -> None:
        """One engine frame; a new picture becomes the image to draw."""
        videoplayer.tick()
        self.frames += 1
        texture = self.player.texture
        if texture is not None and self.player.frame_time != self.image_time:
            self.image_time = self.player.frame_time
            # BGRA8 rows from the top: a negative pitch tells pyglet so.
            self.image = pyglet.image.ImageData(texture.width, texture.height, "BGRA", texture.pixels(),
                                                pitch=-texture.width * 4)
        if self.player.done or (self.limit is not None and self.frames >= self.limit):
            pyglet.app.exit()

    def on_draw(self) -> None:
        """Draws the last picture over the whole window."""
        self.clear()
        if self.image is not None:
            self.image.blit(0, 0, width=self.width, height=self.height)

    def on_key_press(self, symbol: int, modifiers: int) -> None:
        """Space pauses and plays on."""
        if symbol == pyglet.window.key.SPACE:
            if self.player.paused:
                self.player.play()
            else:
                self.player.pause()
        else:
            super().on_key_press(symbol, modifiers)  # Escape closes the window


def main(argv: list[str]) -> int:
    """Plays the file in a window until its end; the exit status."""
    limit = None
    if "--max-frames" in argv:
        at = argv.index("--max-frames")
        limit = int(argv[at + 1])
        argv = argv[:at] + argv[at + 2:]
    with videoplayer.Player(argv[0] if argv else os.path.join(DATA, "sample.webm")) as player:
        window = VideoWindow(player, limit)
        pyglet.app.run()
        print("frames:", window.frames, "shown:", player.stats().shown)
        window.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
