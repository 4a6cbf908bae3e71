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

// BT.709's OETF on SDR linear light l in [0, 1], plus one half, in 1/256
// of an 8-bit code (the dither's steps): 4.5 * l below 0.018, above it
// 1.099 * l^0.45 - 0.099. There, from l's float bits 2^k * (1 + u): the
// factor 2^(0.45 k) picked by the exponent's low three bits, times a cubic
// in u for (1 + u)^0.45 (tools/tone_fit.py: at most 0.030 of a code from
// the curve). Neither a square root nor a table: both cost more at the end
// of the tone mapper's chain.
constexpr float kOetfKnee = 0.018f;
constexpr float kOetfLinear = 4.5f * 255 * 256;
constexpr float kOetfOffset = -0.099f * 255 * 256 + 0.5f;
constexpr float kOetfPoly[4] = {1.00010611f, 0.446534585f, -0.104486885f, 0.0239514651f};
constexpr float kOetfScale[8] = {8082.26995f, 11040.7061f, 15082.049f,  20602.6861f,
                                 28144.0986f, 38445.9717f, 52518.7451f, 71742.72f};

static inline float Bt709Code(float l) {
  uint32_t bits;
  std::memcpy(&bits, &l, sizeof(bits));
  const uint32_t mantissaBits = (bits & 0x7fffff) | 0x3f800000;
  float mantissa;
  std::memcpy(&mantissa, &mantissaBits, sizeof(mantissa));
  const float u = mantissa - 1.0f;
  const float p = std::fma(std::fma(std::fma(kOetfPoly[3], u, kOetfPoly[2]), u, kOetfPoly[1]), u, kOetfPoly[0]);
  const float curve = std::fma(kOetfScale[(bits >> 23) & 7], p, kOetfOffset);
  const float linear = std::fma(l, kOetfLinear, 0.5f);
  return l < kOetfKnee ? linear : curve;
}

// Piece i of one of the tone mapper's cubics (colour.h, ToneMap) at t.
static inline float PieceCubic(const float (*c)[ToneMap::kPieces], int i, float t) {
  return std::fma(std::fma(std::fma(c[3][i], t, c[2][i]), t, c[1][i]), t, c[0][i]);
}

// The light of a signal e in [0, 1] (ToneMap::signal).
static inline float SignalLight(const ToneMap& tm, float e) {
  const float x = e * 8.0f;
  const int i = std::min(int(x), ToneMap::kPieces - 1);
  const float root = PieceCubic(tm.signal, i, x - float(i));
  return root * root;
}

// The EETF gain of m (ToneMap::gain).
static inline float EetfGain(const ToneMap& tm, float m) {
  const float x = std::fma(m, tm.gainScale, tm.gainOffset);
  const int i = ClampCode(int(x), ToneMap::kPieces - 1);
  return PieceCubic(tm.gain, i, x - float(i));
}

// log2(x) for x >= 0 from its float bits 2^k * (1 + u): k plus a quartic
// in u (tools/tone_fit.py: within 1.2e-4); about -127 for 0.
constexpr float kLog2Poly[5] = {0.00011457996f, 1.4368749f, -0.670882679f, 0.312269477f, -0.0784406762f};

static inline float Log2(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof(bits));
  const uint32_t mantissaBits = (bits & 0x7fffff) | 0x3f800000;
  float mantissa;
  std::memcpy(&mantissa, &mantissaBits, sizeof(mantissa));
  const float u = mantissa - 1.0f;
  float p = std::fma(kLog2Poly[4], u, kLog2Poly[3]);
  p = std::fma(p, u, kLog2Poly[2]);
  p = std::fma(p, u, kLog2Poly[1]);
  p = std::fma(p, u, kLog2Poly[0]);
  return float(int32_t(bits >> 23) - 127) + p;
}

// 2^x for x in about [-126, 1): 2^floor(x) into the exponent of a cubic in
// the rest for 2^r (tools/tone_fit.py: within 1.0e-4 of it).
constexpr float kExp2Poly[4] = {0.999900288f, 0.696324771f, 0.224693156f, 0.078967257f};

static inline float Exp2(float x) {
  const float whole = std::floor(x);
  const float r = x - whole;
  const float p = std::fma(std::fma(std::fma(kExp2Poly[3], r, kExp2Poly[2]), r, kExp2Poly[1]), r, kExp2Poly[0]);
  uint32_t bits;
  std::memcpy(&bits, &p, sizeof(bits));
  bits += uint32_t(int32_t(whole)) << 23;
  float out;
  std::memcpy(&out, &bits, sizeof(out));
  return out;
}

// BT.2100's HLG OOTF at its nominal 1000 cd/m2 display: the factor
// 0.1 * Ys^0.2 from scene light to display light (1.0 = 10,000 cd/m2), as
// 2^(0.2 log2 Ys + log2 0.1).
constexpr float kHlgOotfExponent = 0.2f;
constexpr float kHlgOotfLog2Scale = -3.32192809f;

static inline float HlgOotf(float ys) {
  return Exp2(std::fma(kHlgOotfExponent, Log2(ys), kHlgOotfLog2Scale));
}

// PQ and HLG through the tone mapper's curves (colour.cpp): the signal by
// the matrix, light by SignalLight (HLG: then its OOTF), the EETF gain of
// the largest channel by EetfGain, the gamut matrix,
// out-of-gamut colours pulled toward their own luminance (negative
// channels) or scaled down (above white) so that hue is kept, and the
// BT.709 signal (Bt709Code), dithered to 8 bits. Every multiply-add is
// fused, as the SIMD kernels' are, so that their bytes are these.
template <int kShiftX>
static inline void ConvertSpanTone(const ConvertRows& rows, int row, int xBegin) {
  const ToneMap& t = rows.conversion->toneMap;
  const uint16_t* y = reinterpret_cast<const uint16_t*>(rows.y[row]);
  const uint16_t* u = reinterpret_cast<const uint16_t*>(rows.u);
  const uint16_t* v = reinterpret_cast<const uint16_t*>(rows.v);
  const uint8_t* a = rows.a[row];
  const int alphaWidth = rows.alphaWidth[row];
  const int32_t* dither = t.dither[rows.row[row] & 7];
  uint8_t* out = rows.dst[row];
  for (int x = xBegin; x < rows.width; ++x) {
    const int cx = x >> kShiftX;
    const float Y = float(y[x]), U = float(u[cx]), V = float(v[cx]);
    float signal[3], light[3];  // B, G, R
    for (int c = 0; c < 3; ++c) {
      const float* m = t.matrix[c];
      const float e = std::fma(m[0], Y, std::fma(m[1], U, std::fma(m[2], V, m[3])));
      signal[c] = std::min(std::max(e, 0.0f), 1.0f);
      light[c] = SignalLight(t, signal[c]);
    }
    float gain;
    if (t.hlg) {
      // BT.2100's OOTF: the scene luminance (BT.2020 weights) sets the gain.
      const float ys = std::fma(0.0593f, light[0], std::fma(0.6780f, light[1], 0.2627f * light[2]));
      const float gamma = HlgOotf(ys);
      for (float& l : light) l *= gamma;
      gain = EetfGain(t, Log2(std::max(light[0], std::max(light[1], light[2]))));
    } else {
      gain = EetfGain(t, std::max(signal[0], std::max(signal[1], signal[2])));
    }
    const float r = light[2] * gain, g = light[1] * gain, b = light[0] * gain;
    float rgb[3];
    for (int i = 0; i < 3; ++i) rgb[i] = std::fma(t.gamut[i][0], r, std::fma(t.gamut[i][1], g, t.gamut[i][2] * b));
    const float low = std::min(rgb[0], std::min(rgb[1], rgb[2]));
    if (low < 0) {
      const float luma = std::max(std::fma(0.2126f, rgb[0], std::fma(0.7152f, rgb[1], 0.0722f * rgb[2])), 0.0f);
      const float keep = luma / (luma - low);
      for (float& c : rgb) c = std::fma(keep, c - luma, luma);
    }
    const float high = std::max(rgb[0], std::max(rgb[1], rgb[2]));
    const float fit = high > 1 ? 1 / high : 1;
    const int32_t d = dither[x & 7];
    for (int c = 0; c < 3; ++c) {
      const float l = std::min(std::max(rgb[c] * fit, 0.0f), 1.0f);
      out[4 * x + 2 - c] = ClampToByte((int32_t(Bt709Code(l)) + d) >> 8);
    }
    out[4 * x + 3] = x < alphaWidth ? a[x] : kOpaque;
  }
}
