// The conversion formula, shared by the reference kernels and the scalar
// tails of the SIMD kernels. Internal to videoplayer/convert.
//
// Everything here has internal linkage (static / constexpr) on purpose: the
// AVX2 file is compiled with -mavx2 and includes this header, and an inline
// function with external linkage would let the linker keep its AVX2 copy for
// the whole program.
#pragma once

#include <cstdint>

#include "videoplayer/convert/convert.h"

// BT.601 limited range in 16.16 fixed point: each coefficient times 65,536,
// truncated (1.164, 2.018, 0.391, 0.813, 1.596).
constexpr int32_t kLumaScale = 76283;  // multiplies Y - 16
constexpr int32_t kCbToB = 132251;     // multiplies U - 128
constexpr int32_t kCbToG = 25624;      // multiplies U - 128, subtracted
constexpr int32_t kCrToG = 53280;      // multiplies V - 128, subtracted
constexpr int32_t kCrToR = 104595;     // multiplies V - 128
constexpr int32_t kRound = 32768;      // one half, added before the shift
constexpr int32_t kLumaOffset = 16;    // black level of limited-range luma
constexpr int32_t kChromaOffset = 128; // zero of unsigned chroma
constexpr int kFixedShift = 16;
constexpr uint8_t kOpaque = 255;

static inline uint8_t ClampToByte(int32_t value) {
  return value < 0 ? 0 : value > 255 ? 255 : static_cast<uint8_t>(value);
}

// No intermediate leaves 32 bits: |76,283 x 239| + |132,251 x 128| < 2^31.
// >> on a negative int is an arithmetic shift on every compiler we build
// with (and by definition from C++20), which the formula relies on.
static inline void ConvertPixel(int32_t y, int32_t u, int32_t v, uint8_t alpha, uint8_t* out) {
  const int32_t luma = kLumaScale * (y - kLumaOffset);
  const int32_t cb = u - kChromaOffset;
  const int32_t cr = v - kChromaOffset;
  out[0] = ClampToByte((luma + kCbToB * cb + kRound) >> kFixedShift);
  out[1] = ClampToByte((luma - kCbToG * cb - kCrToG * cr + kRound) >> kFixedShift);
  out[2] = ClampToByte((luma + kCrToR * cr + kRound) >> kFixedShift);
  out[3] = alpha;
}

// Pixels [xBegin, width) of row `row` of `rows`, one at a time.
template <int kShiftX>
static inline void ConvertSpan(const ConvertRows& rows, int row, int xBegin) {
  const uint8_t* y = rows.y[row];
  const uint8_t* a = rows.a[row];
  const int alphaWidth = rows.alphaWidth[row];
  uint8_t* out = rows.dst[row];
  for (int x = xBegin; x < rows.width; ++x) {
    const int cx = x >> kShiftX;
    const uint8_t alpha = x < alphaWidth ? a[x] : kOpaque;
    ConvertPixel(y[x], rows.u[cx], rows.v[cx], alpha, out + 4 * x);
  }
}
