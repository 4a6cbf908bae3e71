#!/usr/bin/python3
"""Constants of the tone mapper's fixed curves (videoplayer/convert/convert_pixel.h).

The curve 1.099 * l^0.45 - 0.099 above the knee is evaluated from the float
bits of l = 2^k * (1 + u), u in [0, 1): 2^(0.45 k) by the exponent's low
three bits from a register of eight, times a cubic in u for (1 + u)^0.45.
The cubic passes through the curve at the four Chebyshev nodes (the same
near-minimax fit colour.cpp's FitCubic makes at run time for the stream's
own curves). HLG's OOTF, 0.1 * Ys^0.2, and its EETF gain take base-2
logarithms and a power of two the same way: log2(1 + u) as a quartic in u,
2^r for r in [0, 1) as a cubic. Prints the C++ constants and their worst
errors.
"""
import numpy as np

SCALE = 255 * 256  # output codes in 1/256 steps (the dither's)


def chebyshev_fit(f, a, b, degree=3):
    n = degree + 1
    u = 0.5 + 0.5 * np.cos((2 * np.arange(n) + 1) * np.pi / (2 * n))
    return np.linalg.solve(np.vander(u, n, increasing=True), f(a + (b - a) * u))


def chebyshev_cubic(f, a, b):
    return chebyshev_fit(f, a, b, 3)


def floats(name, values):
    return "constexpr float %s[%d] = {%s};" % (name, len(values), ", ".join("%.9gf" % c for c in values))


def main():
    poly = chebyshev_cubic(lambda m: m ** 0.45, 1.0, 2.0)
    u = np.linspace(0, 1, 100001)
    approx = np.polyval(poly[::-1].astype(np.float32), u)
    worst = np.abs(approx - (1 + u) ** 0.45).max() * 1.099 * 255
    # Exponent bits 127 + k, k = -7..0, in their low three bits 0..7.
    scales = [1.099 * SCALE * 2.0 ** (0.45 * (i - 7)) for i in range(8)]
    print("constexpr float kOetfPoly[4] = {%s};" % ", ".join("%.9gf" % c for c in poly))
    print("constexpr float kOetfScale[8] = {%s};" % ", ".join("%.9gf" % c for c in scales))
    print("// worst error %.4f of an output code" % worst)
    log2 = chebyshev_fit(lambda m: np.log2(m), 1.0, 2.0, 4)
    err = np.abs(np.polyval(log2[::-1].astype(np.float32), u) - np.log2(1 + u)).max()
    print(floats("kLog2Poly", log2))
    print("// worst error %.2e" % err)
    exp2 = chebyshev_fit(lambda r: 2.0 ** r, 0.0, 1.0, 3)
    err = np.abs(np.polyval(exp2[::-1].astype(np.float32), u) / 2.0 ** u - 1).max()
    print(floats("kExp2Poly", exp2))
    print("// worst relative error %.2e" % err)


if __name__ == "__main__":
    main()
