// The conversion formula, shared by the reference kernels and the scalar
// tails of the SIMD kernels. Internal to videoplayer/convert.
//
// Everything here has internal linkage (static / constexpr) on purpose: the
// AVX2 file is compiled with -mavx2 and includes this header, and an inline
// function with external linkage would let the linker keep its AVX2 copy for
// the whole program.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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

// The word matrix (colour.h, YuvWordMatrix) on samples of type T: uint8_t
// for 8-bit pictures, uint16_t for 10 and 12 bits. Every word operation is
// the SIMD kernels' own: shifts and sums wrap to 16 bits, M rounds as
// pmulhrsw does, the last sum saturates as paddsw does. A monochrome
// conversion has zero chroma coefficients and reads U and V from the luma
// row.
static inline int16_t WrapWord(uint32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

static inline int16_t MulRoundWord(int16_t w, int16_t k) {
  return WrapWord(static_cast<uint32_t>((int32_t{w} * k + 0x4000) >> 15));
}

static inline int32_t SaturateWord(int32_t value) {
  return value < -32768 ? -32768 : value > 32767 ? 32767 : value;
}

template <class T, int kShiftX>
static inline void ConvertSpanMatrix(const ConvertRows& rows, int row, int xBegin) {
  const YuvWordMatrix& m = rows.conversion->words;
  const T* y = reinterpret_cast<const T*>(rows.y[row]);
  const T* u = reinterpret_cast<const T*>(rows.u);
  const T* v = reinterpret_cast<const T*>(rows.v);
  const uint8_t* a = rows.a[row];
  const int alphaWidth = rows.alphaWidth[row];
  const int16_t* dither = m.dither[rows.row[row] & 7];
  const int lumaShift = 15 - m.bitDepth, chromaShift = 16 - m.bitDepth;
  const uint32_t half = 1u << (m.bitDepth - 1);
  uint8_t* out = rows.dst[row];
  for (int x = xBegin; x < rows.width; ++x) {
    const int cx = x >> kShiftX;
    const int16_t Y = WrapWord(uint32_t{y[x]} << lumaShift);
    const int16_t U = WrapWord((uint32_t{u[cx]} - half) << chromaShift);
    const int16_t V = WrapWord((uint32_t{v[cx]} - half) << chromaShift);
    for (int c = 0; c < 3; ++c) {
      const int16_t chroma =
          WrapWord(uint32_t(MulRoundWord(U, m.cb[c]) + MulRoundWord(V, m.cr[c]) + m.bias[c]));
      const int16_t luma = WrapWord(uint32_t(MulRoundWord(Y, m.luma[c]) + dither[x & 7]));
      out[4 * x + c] = ClampToByte(SaturateWord(luma + chroma) >> 6);
    }
    out[4 * x + 3] = x < alphaWidth ? a[x] : kOpaque;
  }
}

static inline int32_t ClampCode(int32_t value, int32_t top) {
  return value < 0 ? 0 : value > top ? top : value;
}

// BT.709's OETF on SDR linear light l in [0, 1], in 1/256 of an 8-bit code
// (the dither's steps): 4.5 * l below 0.018, above it 1.099 * l^0.45 -
// 0.099, which is 1.099 * s^0.9 - 0.099 for s = sqrt(l) in [0.134, 1] and
// there a quartic in s (Chebyshev fit, at most 0.083 of a code from the
// curve). Arithmetic rather than a table: at the end of the tone mapper's
// chain a lookup per channel cost more than this does (a 1080p picture
// took 14.6 ms with the table, 13.4 ms with the quartic).
constexpr float kOetfKnee = 0.018f;
constexpr float kOetfLinear = 4.5f * 255 * 256;
constexpr float kOetfPoly[5] = {-5514.90785f, 83865.3915f, -25130.8776f, 17559.8653f, -5509.81729f};

static inline float Bt709Code(float l) {
  if (l < kOetfKnee) return l * kOetfLinear;
  const float s = std::sqrt(l);
  return (((kOetfPoly[4] * s + kOetfPoly[3]) * s + kOetfPoly[2]) * s + kOetfPoly[1]) * s + kOetfPoly[0];
}

// The step of a light of 0 or more in HLG's tables (colour.h, ToneMap):
// its float bits less the sign and the low 16 bits of the mantissa.
static inline int32_t LightStep(float light) {
  uint32_t bits;
  std::memcpy(&bits, &light, sizeof(bits));
  return ClampCode(int32_t(bits >> 16) - ToneMap::kLightBase, ToneMap::kLightSteps - 1);
}

// PQ and HLG through the tone mapper's tables (colour.cpp): R'G'B' codes by
// the matrix, light by table, the EETF gain of the largest channel by
// table, the gamut matrix, out-of-gamut colours pulled toward their own
// luminance (negative channels) or scaled down (above white) so that hue is
// kept, and the BT.709 signal (Bt709Code), dithered to 8 bits.
template <int kShiftX>
static inline void ConvertSpanTone(const ConvertRows& rows, int row, int xBegin) {
  const YuvMatrix& m = rows.conversion->matrix;
  const ToneMap& t = rows.conversion->toneMap;
  const uint16_t* y = reinterpret_cast<const uint16_t*>(rows.y[row]);
  const uint16_t* u = reinterpret_cast<const uint16_t*>(rows.u);
  const uint16_t* v = reinterpret_cast<const uint16_t*>(rows.v);
  const uint8_t* a = rows.a[row];
  const int alphaWidth = rows.alphaWidth[row];
  const int32_t* dither = m.dither[rows.row[row] & 7];
  const int32_t round = 1 << (m.shift - 1);
  uint8_t* out = rows.dst[row];
  constexpr int32_t kTopCode = ToneMap::kCodes - 1;
  for (int x = xBegin; x < rows.width; ++x) {
    const int cx = x >> kShiftX;
    const int32_t Y = y[x], U = u[cx], V = v[cx];
    float light[3];  // B, G, R
    int32_t code[3];
    for (int c = 0; c < 3; ++c) {
      const int32_t sum = m.coef[c][0] * Y + m.coef[c][1] * U + m.coef[c][2] * V + m.bias[c] + round;
      code[c] = ClampCode(sum >> m.shift, kTopCode);
      light[c] = t.linear[code[c]];
    }
    float gain;
    if (t.hlg) {
      // BT.2100's OOTF: the scene luminance (BT.2020 weights) sets the gain.
      const float ys = 0.0593f * light[0] + 0.6780f * light[1] + 0.2627f * light[2];
      const float gamma = t.hlgGamma[LightStep(ys)];
      for (float& l : light) l *= gamma;
      gain = t.gain[LightStep(std::max(light[0], std::max(light[1], light[2])))];
    } else {
      gain = t.gainByCode[std::max(code[0], std::max(code[1], code[2]))];
    }
    const float r = light[2] * gain, g = light[1] * gain, b = light[0] * gain;
    float rgb[3] = {t.gamut[0][0] * r + t.gamut[0][1] * g + t.gamut[0][2] * b,
                    t.gamut[1][0] * r + t.gamut[1][1] * g + t.gamut[1][2] * b,
                    t.gamut[2][0] * r + t.gamut[2][1] * g + t.gamut[2][2] * b};
    const float low = std::min(rgb[0], std::min(rgb[1], rgb[2]));
    if (low < 0) {
      const float luma = std::max(0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2], 0.0f);
      const float keep = luma / (luma - low);
      for (float& c : rgb) c = luma + keep * (c - luma);
    }
    const float high = std::max(rgb[0], std::max(rgb[1], rgb[2]));
    const float fit = high > 1 ? 1 / high : 1;
    const int32_t d = dither[x & 7];
    for (int c = 0; c < 3; ++c) {
      const float l = std::min(std::max(rgb[c] * fit, 0.0f), 1.0f);
      out[4 * x + 2 - c] = ClampToByte((int32_t(Bt709Code(l) + 0.5f) + d) >> 8);
    }
    out[4 * x + 3] = x < alphaWidth ? a[x] : kOpaque;
  }
}
