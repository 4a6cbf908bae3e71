"""The colour fixtures through the whole player: each picture in the texture
against a double-precision conversion of ffmpeg's own decoding of the same
file, by the matrix, range and depth the file is tagged with (ITU-T H.273's
equations); PQ and HLG against the tone-mapping curve (BT.2390 EETF, BT.2020
to BT.709, BT.709 signal) computed in doubles, in CIE 1976 delta E.

Bounds: 8-bit input within 1 code value per channel; 10- and 12-bit within
the dither's one step (plus 1/32 for the integer matrix); tone mapped
pictures within 2.5 delta E (mean under 0.6).

The engine runs on its manual clock; the test moves it to each picture's
time and ticks until the texture holds a picture within the bound (bounded
by a tick count)."""

import os
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

import vell
import quaxel
from _videoplayer import VideoPlayer, State

from videoplayer_support import players_leave_nothing, Recorder, data, settle, tick_until  # noqa: F401


@pytest.fixture(autouse=True)
def manual_clock():
    vell.set_manual_clock(True)
    yield
    settle()


# name: ffmpeg pixel format, H.273 matrix, full range, transfer, peak (cd/m2)
FIXTURES = {
    "colour_vp9_bt709_tv": ("yuv420p", 1, False, 1, 0),
    "colour_vp9_bt709_pc": ("yuv420p", 1, True, 1, 0),
    "colour_vp9_bt470bg_tv": ("yuv420p", 5, False, 5, 0),
    "colour_vp9_bt470bg_pc": ("yuv420p", 5, True, 5, 0),
    "colour_vp9_smpte240m_tv": ("yuv420p", 7, False, 7, 0),
    "colour_vp9_bt2020nc_tv": ("yuv420p", 9, False, 14, 0),
    "colour_vp9_gbr": ("gbrp", 0, True, 13, 0),
    "colour_vp9_patches": ("yuv420p", 1, False, 1, 0),
    "colour_vp9_10bit": ("yuv420p10le", 1, False, 1, 0),
    "colour_vp9_12bit_444": ("yuv444p12le", 9, False, 15, 0),
    "colour_vp9_ramp_10bit": ("yuv420p10le", 1, False, 1, 0),
    "colour_av1_10bit": ("yuv420p10le", 1, False, 1, 0),
    "colour_av1_12bit": ("yuv420p12le", 1, True, 1, 0),
    "colour_av1_mono": ("gray10le", 1, False, 1, 0),
    "colour_vp9_hlg": ("yuv420p10le", 9, False, 18, 1000),
    "colour_av1_pq": ("yuv420p10le", 9, False, 16, 800),
    "colour_vp9_pq": ("yuv420p10le", 9, False, 16, 600),
}
# ffmpeg and ffprobe run without the sanitizer runtime the sanitizer builds
# preload into the interpreter: it would report libavcodec's own threads.
TOOL_ENV = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}


def run_tool(args, **kwargs):
    return subprocess.run(args, check=True, env=TOOL_ENV, **kwargs)


LAYOUT = {"yuv420p": (1, 1, 8), "gbrp": (0, 0, 8), "yuv420p10le": (1, 1, 10), "yuv444p12le": (0, 0, 12),
          "yuv420p12le": (1, 1, 12), "gray10le": (1, 1, 10)}
WEIGHTS = {1: (0.2126, 0.0722), 5: (0.299, 0.114), 7: (0.212, 0.087), 9: (0.2627, 0.0593)}


def decoded_pictures(name, fmt):
    """ffmpeg's decoding of the file as Y, U, V arrays per picture (U and V
    None for grey)."""
    sx, sy, depth = LAYOUT[fmt]
    work = tempfile.mkdtemp(prefix="vp-colour-")
    try:
        raw = os.path.join(work, "v.yuv")
        size = run_tool(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "stream=width,height", "-of", "csv=p=0", data(name + ".webm")],
                        capture_output=True, text=True).stdout.split(",")
        width, height = int(size[0]), int(size[1])
        run_tool(["ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1", "-i", data(name + ".webm"),
                  "-map", "0:v", "-f", "rawvideo", "-pix_fmt", fmt, raw])
        samples = np.fromfile(raw, dtype=np.uint16 if depth > 8 else np.uint8).astype(np.float64)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    cw, ch = (width + sx) >> sx, (height + sy) >> sy
    per = width * height + (0 if fmt.startswith("gray") else 2 * cw * ch)
    pictures = []
    for at in range(0, len(samples), per):
        one = samples[at:at + per]
        y = one[:width * height].reshape(height, width)
        if fmt.startswith("gray"):
            pictures.append((y, None, None))
            continue
        u = one[width * height:width * height + cw * ch].reshape(ch, cw)
        v = one[width * height + cw * ch:].reshape(ch, cw)
        # Chroma per pixel, as the player samples it.
        up = u.repeat(1 << sy, 0).repeat(1 << sx, 1)[:height, :width]
        vp = v.repeat(1 << sy, 0).repeat(1 << sx, 1)[:height, :width]
        pictures.append((y, up, vp))
    return pictures, depth


def reference_rgb(y, u, v, matrix, full, depth):
    """R', G', B' in [0, 1] (unclamped) by H.273's quantisation and matrix."""
    top = 2.0 ** depth - 1
    scale = 2.0 ** (depth - 8)
    luma = (lambda c: c / top) if full else (lambda c: (c / scale - 16) / 219)
    chroma = (lambda c: (c - 2.0 ** (depth - 1)) / top) if full else (lambda c: (c / scale - 128) / 224)
    if u is None:
        e = luma(y)
        return e, e, e
    if matrix == 0:  # G'B'R': planes G, B, R, each quantised as luma
        return luma(v), luma(y), luma(u)
    kr, kb = WEIGHTS[matrix]
    kg = 1 - kr - kb
    ey, pb, pr = luma(y), chroma(u), chroma(v)
    return (ey + 2 * (1 - kr) * pr, ey - 2 * kb * (1 - kb) / kg * pb - 2 * kr * (1 - kr) / kg * pr,
            ey + 2 * (1 - kb) * pb)


def pq_to_linear(e):
    m1, m2 = 2610 / 16384, 2523 / 4096 * 128
    c1, c2, c3 = 3424 / 4096, 2413 / 4096 * 32, 2392 / 4096 * 32
    p = np.power(np.maximum(e, 0), 1 / m2)
    return np.power(np.maximum(p - c1, 0) / (c2 - c3 * p), 1 / m1)


def linear_to_pq(light):
    m1, m2 = 2610 / 16384, 2523 / 4096 * 128
    c1, c2, c3 = 3424 / 4096, 2413 / 4096 * 32, 2392 / 4096 * 32
    p = np.power(np.maximum(light, 0), m1)
    return np.power((c1 + c2 * p) / (1 + c3 * p), m2)


def hlg_to_scene(e):
    a, b, c = 0.17883277, 1 - 4 * 0.17883277, 0.55991073
    e = np.maximum(e, 0)
    return np.where(e <= 0.5, e * e / 3, (np.exp((np.maximum(e, 0.5) - c) / a) + b) / 12)


def tone_mapped(rgb, transfer, peak):
    """The documented curve in doubles: B, G, R signal values in [0, 255]."""
    e = [np.clip(c, 0, 1) for c in rgb]
    if transfer == 18:
        light = [hlg_to_scene(c) for c in e]
        ys = 0.2627 * light[0] + 0.6780 * light[1] + 0.0593 * light[2]
        light = [c * 0.1 * np.power(ys, 0.2) for c in light]
    else:
        light = [pq_to_linear(c) for c in e]
    src_max = linear_to_pq(peak / 10000)
    dst_max = linear_to_pq(0.01) / src_max
    ks = 1.5 * dst_max - 0.5
    top = np.maximum(np.maximum(light[0], light[1]), light[2])
    e1 = np.minimum(linear_to_pq(top) / src_max, 1)
    t = np.clip((e1 - ks) / (1 - ks), 0, 1)
    knee = (2 * t ** 3 - 3 * t ** 2 + 1) * ks + (t ** 3 - 2 * t ** 2 + t) * (1 - ks) + (-2 * t ** 3 + 3 * t ** 2) * dst_max
    e2 = np.where(e1 > ks, knee, e1)
    gain = np.where(top > 0, pq_to_linear(e2 * src_max) * 100 / np.maximum(top, 1e-30), 0)
    m = [[1.6605, -0.5876, -0.0728], [-0.1246, 1.1329, -0.0083], [-0.0182, -0.1006, 1.1187]]
    sdr = [gain * (m[r][0] * light[0] + m[r][1] * light[1] + m[r][2] * light[2]) for r in range(3)]
    low = np.minimum(np.minimum(sdr[0], sdr[1]), sdr[2])
    luma = np.maximum(0.2126 * sdr[0] + 0.7152 * sdr[1] + 0.0722 * sdr[2], 0)
    keep = np.where(low < 0, luma / np.where(low < 0, luma - low, 1), 1)
    sdr = [np.where(low < 0, luma + keep * (c - luma), c) for c in sdr]
    high = np.maximum(np.maximum(sdr[0], sdr[1]), sdr[2])
    sdr = [np.clip(np.where(high > 1, c / high, c), 0, 1) for c in sdr]
    out = [255 * np.where(c < 0.018, 4.5 * c, 1.099 * np.power(c, 0.45) - 0.099) for c in sdr]
    return np.stack([out[2], out[1], out[0]], axis=-1)


def delta_e(a, b):
    """CIE 1976 delta E between BT.709 signal pictures (B, G, R in 0..255)."""
    def lab(bgr):
        v = bgr[..., ::-1] / 255
        lin = np.where(v < 0.081, v / 4.5, np.power((v + 0.099) / 1.099, 1 / 0.45))
        x = (lin @ np.array([0.4124, 0.3576, 0.1805])) / 0.95047
        y = lin @ np.array([0.2126, 0.7152, 0.0722])
        z = (lin @ np.array([0.0193, 0.1192, 0.9505])) / 1.08883

        def f(t):
            return np.where(t > 216 / 24389, np.cbrt(t), (24389 / 27 * t + 16) / 116)
        return np.stack([116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))], axis=-1)
    return np.sqrt(((lab(a) - lab(b)) ** 2).sum(axis=-1))


def expected_pictures(name):
    fmt, matrix, full, transfer, peak = FIXTURES[name]
    pictures, depth = decoded_pictures(name, fmt)
    out = []
    for y, u, v in pictures:
        rgb = reference_rgb(y, u, v, matrix, full, depth)
        if transfer in (16, 18):
            out.append(tone_mapped(rgb, transfer, peak))
        else:
            out.append(np.stack([255 * np.clip(c, 0, 1) for c in (rgb[2], rgb[1], rgb[0])], axis=-1))
    return out, depth, transfer in (16, 18)


def video_timestamps(name):
    result = run_tool(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "packet=pts_time", "-of", "csv=p=0", data(name + ".webm")],
                      capture_output=True, text=True)
    return sorted(int(round(float(t) * 1e9)) for t in result.stdout.split())


def within(texture, want, depth, hdr):
    """The worst error of the texture's picture against `want`: code values,
    or delta E (worst, mean) for a tone mapped picture."""
    got = np.frombuffer(texture.pixels(), dtype=np.uint8).reshape(want.shape[0], want.shape[1], 4)
    if hdr:
        e = delta_e(got[..., :3].astype(np.float64), want)
        return e.max() <= 2.5 and e.mean() < 0.6, (e.max(), e.mean())
    worst = np.abs(got[..., :3] - want).max()
    bound = 1.0 if depth == 8 else 1 + 1 / 32
    return worst <= bound, worst


@pytest.mark.parametrize("name", sorted(FIXTURES))
def test_colour_playback_every_picture_within_the_bound_of_its_own_colour(name):
    want, depth, hdr = expected_pictures(name)
    times = video_timestamps(name)
    assert len(times) == len(want)
    player = VideoPlayer(vell.FileStream(data(name + ".webm")), None, 0, False)
    rec = Recorder(player)
    textures = rec.keep_textures()
    assert tick_until(lambda: player.state == State.PLAYING)
    now = 0
    last = [None]

    def shown(picture):
        if not textures:
            return False
        ok, last[0] = within(textures[-1], picture, depth, hdr)
        return ok
    for index, (time_ns, picture) in enumerate(zip(times, want)):
        vell.advance_clock(time_ns - now)
        now = time_ns
        assert tick_until(lambda: shown(picture)), f"{name} picture {index}: error {last[0]}"
    info = player.get_video_info()
    fmt, matrix, full, transfer, _ = FIXTURES[name]
    assert (info["colourMatrix"], info["colourRange"], info["bitDepth"]) == \
        ((matrix if matrix != 5 else 5), 2 if full else 1, depth)
    assert info["colourTransfer"] == transfer
    stats = player.playback_statistics
    assert stats["bitDepth"] == depth and stats["picturesDroppedByDecoder"] == 0
    assert rec.errors == 0
    rec.detach()


def test_colour_playback_dither_off_rounds_and_premultiplied_needs_no_alpha_to_change_nothing():
    # Without dither a 10-bit picture is the exact value rounded: within half
    # a code (and the matrix's 1/32).
    want, depth, _ = expected_pictures("colour_vp9_ramp_10bit")
    player = VideoPlayer(vell.FileStream(data("colour_vp9_ramp_10bit.webm")), None, 0, False)
    player.dither = False
    player.premultiplied = True
    assert player.dither is False and player.premultiplied is True
    for bad in ("no", None, 2.0):
        with pytest.raises(TypeError):
            player.dither = bad
    assert player.dither is False
    rec = Recorder(player)
    textures = rec.keep_textures()
    assert tick_until(lambda: player.state == State.PLAYING)

    def rounded():
        if not textures:
            return False
        got = np.frombuffer(textures[-1].pixels(), dtype=np.uint8).reshape(want[0].shape[0], want[0].shape[1], 4)
        return np.abs(got[..., :3] - want[0]).max() <= 0.5 + 1 / 32 and (got[..., 3] == 255).all()
    assert tick_until(rounded)
    rec.detach()
