"""The host module quaxel: engine textures."""
import struct
import zlib

import pytest

import quaxel
import vell

pytestmark = pytest.mark.usefixtures("no_leaks")

W, H = 4, 3


def pattern(width, height, start=1):
    """BGRA8 rows whose pixels are all different: pixel i has bytes i*4+start .. ."""
    return bytes((i + start) % 256 for i in range(width * height * 4))


def expected_pixels(x, y, w, h):
    """What a W x H black texture holds after writing pattern(w, h) at (x, y)."""
    out = bytearray(W * H * 4)
    source = pattern(w, h)
    for row in range(h):
        for col in range(w):
            tx, ty = x + col, y + row
            if 0 <= tx < W and 0 <= ty < H:
                i = (row * w + col) * 4
                out[(ty * W + tx) * 4:(ty * W + tx) * 4 + 4] = source[i:i + 4]
    return bytes(out)


@pytest.mark.parametrize("x, y, w, h, written", [
    (0, 0, W, H, True),      # the whole texture
    (1, 1, 2, 1, True),      # inside
    (-1, -2, 3, 3, True),    # over the top left corner
    (2, 1, 5, 5, True),      # over the bottom right corner
    (-10, 0, 5, 2, False),   # wholly to the left
    (W, 0, 1, 1, False),     # just right of it
    (0, 0, 0, 2, False),     # empty
])
def test_write_region_is_clipped_to_the_texture(x, y, w, h, written):
    texture = quaxel.QuaTextureRes(W, H)
    assert texture.write_region(x, y, w, h, pattern(w, h)) is written
    assert texture.pixels() == expected_pixels(x, y, w, h)
    assert texture.region_writes == (1 if written else 0)


def test_write_region_follows_the_pitch():
    texture = quaxel.QuaTextureRes(2, 2)
    rows = bytes([1] * 8) + bytes([9] * 4) + bytes([2] * 8)  # 12-byte pitch, 4 padding bytes
    assert texture.write_region(0, 0, 2, 2, rows, 12)
    assert texture.pixels() == bytes([1] * 8 + [2] * 8)


@pytest.mark.parametrize("args, error", [
    ((0, 0, 2, 2, b"short"), ValueError),
    ((0, 0, 2, 2, bytes(16), 4), ValueError),       # pitch below a row
    ((0, 0, 2, 2, "not bytes"), TypeError),
    ((0, 0, -1, 2, bytes(16)), OverflowError),
])
def test_write_region_bad_arguments_raise_and_write_nothing(args, error):
    texture = quaxel.QuaTextureRes(2, 2)
    with pytest.raises(error):
        texture.write_region(*args)
    assert texture.pixels() == bytes(16) and texture.region_writes == 0


def test_ready_false_refuses_writes_until_set_again():
    texture = quaxel.QuaTextureRes(1, 1)
    texture.ready = False
    assert "not ready" in repr(texture)
    assert texture.write_region(0, 0, 1, 1, b"abcd") is False
    texture.ready = True
    assert texture.write_region(0, 0, 1, 1, b"abcd") is True
    assert texture.pixel(0, 0) == tuple(b"abcd")
    with pytest.raises(TypeError):
        texture.ready = "yes"


def test_attributes_are_read_only_where_they_should_be():
    texture = quaxel.QuaTextureRes(5, 6)
    assert (texture.width, texture.height, texture.ready) == (5, 6, True)
    for name in ("width", "height", "region_writes"):
        with pytest.raises(AttributeError):
            setattr(texture, name, 1)
    assert repr(texture) == "<quaxel.QuaTextureRes 5x6>"


@pytest.mark.parametrize("args, error", [
    ((), TypeError),
    ((1,), TypeError),
    ((1, 2, 3), TypeError),
    ((-1, 2), OverflowError),
    ((1.5, 2), TypeError),
    ((16385, 1), ValueError),
])
def test_constructor_bad_sizes_raise(args, error):
    with pytest.raises(error):
        quaxel.QuaTextureRes(*args)


def test_constructor_refused_pixels_raise_memory_error_and_leave_nothing():
    live = vell.instances().get("QuaTextureRes", 0)
    vell.fail_allocations_with_tag("QuaTextureRes::m_pixels")
    with pytest.raises(MemoryError):
        quaxel.QuaTextureRes(64, 64)
    vell.clear_allocation_failures()
    assert vell.instances().get("QuaTextureRes", 0) == live


def test_pixel_outside_raises_index_error():
    texture = quaxel.QuaTextureRes(2, 2)
    for x, y in [(2, 0), (0, 2), (-1, 0)]:
        with pytest.raises(IndexError):
            texture.pixel(x, y)


def read_png(path):
    """(width, height, RGBA bytes) of an 8-bit RGBA PNG with filter 0 rows."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, offset = {}, 8
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        crc, = struct.unpack(">I", data[offset + 8 + length:offset + 12 + length])
        assert zlib.crc32(kind + body) == crc
        chunks[kind] = chunks.get(kind, b"") + body
        offset += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    assert (depth, colour) == (8, 6)
    raw = zlib.decompress(chunks[b"IDAT"])
    rows = [raw[r * (width * 4 + 1):(r + 1) * (width * 4 + 1)] for r in range(height)]
    assert all(row[0] == 0 for row in rows)
    return width, height, b"".join(row[1:] for row in rows)


def test_save_png_writes_the_texture_as_rgba(tmp_path):
    texture = quaxel.QuaTextureRes(W, H)
    texture.write_region(0, 0, W, H, pattern(W, H))
    path = tmp_path / "texture.png"
    texture.save_png(str(path))
    width, height, rgba = read_png(path)
    bgra = pattern(W, H)
    assert (width, height) == (W, H)
    assert rgba == b"".join(bytes([bgra[i + 2], bgra[i + 1], bgra[i], bgra[i + 3]])
                            for i in range(0, len(bgra), 4))


def test_save_png_errors_are_clear(tmp_path):
    with pytest.raises(OSError, match="missing"):
        quaxel.QuaTextureRes(1, 1).save_png(str(tmp_path / "missing" / "x.png"))
    with pytest.raises(ValueError):
        quaxel.QuaTextureRes(0, 0).save_png(str(tmp_path / "empty.png"))


def test_buffer_reads_the_pixels_in_place_and_pins_the_texture():
    texture = quaxel.QuaTextureRes(W, H)
    view = memoryview(texture)
    assert (view.readonly, view.nbytes, view.format) == (True, W * H * 4, "B")
    texture.write_region(0, 0, W, H, pattern(W, H))
    assert bytes(view) == texture.pixels() == pattern(W, H)  # the new picture, without a new view
    with pytest.raises(TypeError):
        view[0] = 1
    # A new size would free what the view points at.
    with pytest.raises(BufferError):
        texture.__init__(W * 2, H)
    assert (texture.width, texture.height) == (W, H)
    # The view keeps the texture's pixels alive without the script's reference.
    del texture
    assert bytes(view) == pattern(W, H)
    owner = view.obj
    view.release()
    owner.__init__(1, 1)  # allowed again once the view is gone
    assert bytes(memoryview(owner)) == bytes(4)
    assert memoryview(quaxel.QuaTextureRes(0, 0)).nbytes == 0
