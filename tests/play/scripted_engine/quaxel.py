"""A scripted stand-in for the engine's texture module."""


class QuaTextureRes:
    def __init__(self, width, height, /):
        self.width, self.height = width, height
        self.ready = True
        self.region_writes = 0
        self._pixels = bytes(width * height * 4)

    def write_region(self, x, y, width, height, data, pitch=0, /):
        # The whole picture, as the scripted player writes it.
        self._pixels = bytes(data)
        self.region_writes += 1
        return True

    def pixels(self):
        return self._pixels

    def save_png(self, path, /):
        import pygame
        from videoplayer.play.sheet import bgra_surface
        pygame.image.save(bgra_surface(pygame, self.width, self.height, self._pixels), path)
