// How a picture codes its colour, where that description comes from, and
// the prepared conversion the kernels read.
//
// Code points are those of ITU-T H.273, which WebM's Colour element, AV1's
// sequence header and VP9's colour space all map onto, so one set of names
// serves the container and both bitstreams.
//
// Precedence, field by field: the container's Colour element where it says
// something other than "unspecified"; otherwise what the bitstream says
// (libvpx's vpx_image_t cs and range, dav1d's sequence header); otherwise
// BT.601 limited range, the conversion every untagged file has always had,
// kept to its 16.16 formula byte for byte (ResolveColour).
//
// Threads: everything here is plain data or reentrant; a prepared
// YuvConversion is read-only while kernels use it.
#pragma once

#include <cstdint>

// H.273 MatrixCoefficients.
enum : uint8_t {
  kMatrixIdentity = 0,  // GBR: Y holds G, U holds B, V holds R
  kMatrixBt709 = 1,
  kMatrixUnspecified = 2,
  kMatrixFcc = 4,
  kMatrixBt470bg = 5,   // BT.601 (625 lines)
  kMatrixSmpte170 = 6,  // BT.601 (525 lines): the same coefficients
  kMatrixSmpte240 = 7,
  kMatrixYcgco = 8,
  kMatrixBt2020Ncl = 9,
  kMatrixBt2020Cl = 10,  // converted as non-constant luminance (see MatrixKnown)
};

// WebM's Range element: 0 unspecified, 1 broadcast (limited), 2 full.
enum : uint8_t { kRangeUnspecified = 0, kRangeLimited = 1, kRangeFull = 2 };

// H.273 TransferCharacteristics (those the converter treats apart).
enum : uint8_t {
  kTransferBt709 = 1,
  kTransferUnspecified = 2,
  kTransferPq = 16,   // SMPTE ST 2084
  kTransferHlg = 18,  // ARIB STD-B67
};

// H.273 ColourPrimaries (those the converter treats apart).
enum : uint8_t { kPrimariesBt709 = 1, kPrimariesUnspecified = 2, kPrimariesBt2020 = 9 };

// One source's say on the four fields; unspecified where it says nothing.
struct ColourTags {
  uint8_t matrix = kMatrixUnspecified;
  uint8_t range = kRangeUnspecified;
  uint8_t transfer = kTransferUnspecified;
  uint8_t primaries = kPrimariesUnspecified;
};

// HDR metadata in cd/m2; 0 where the source gives none.
struct LightLevels {
  uint32_t maxCll = 0;
  uint32_t maxFall = 0;
  uint32_t masteringMax = 0;
};

// What a picture is converted as: every field settled.
struct ColourSetup {
  uint8_t matrix = kMatrixBt470bg;
  bool fullRange = false;
  uint8_t transfer = kTransferUnspecified;
  uint8_t primaries = kPrimariesUnspecified;
  uint8_t bitDepth = 8;      // 8, 10 or 12
  bool monochrome = false;   // no chroma planes: every pixel is grey
  // Peak luminance of the content for tone mapping, cd/m2; 0: 1000.
  uint32_t peakLuminance = 0;

  bool operator==(const ColourSetup& o) const {
    return matrix == o.matrix && fullRange == o.fullRange && transfer == o.transfer &&
           primaries == o.primaries && bitDepth == o.bitDepth && monochrome == o.monochrome &&
           peakLuminance == o.peakLuminance;
  }
  bool operator!=(const ColourSetup& o) const { return !(*this == o); }
};

// The converter's own options (the script's choices).
struct ConvertOptions {
  bool dither = true;         // ordered dither from 10/12 bits; plain rounding when false
  bool premultiply = false;   // write c * a / 255 (rounded) instead of straight alpha
};

// True for the matrices the converter knows (0, 1, 4-10); BT.2020 constant
// luminance is converted with the non-constant matrix, the nearest it has.
bool MatrixKnown(uint8_t matrix);

// The precedence above. `container` and `bitstream` are the two sources;
// `bitDepth` and `monochrome` come from the decoded picture itself, and the
// peak from `levels` (MaxCLL, else the mastering display's maximum).
ColourSetup ResolveColour(const ColourTags& container, const ColourTags& bitstream,
                          const LightLevels& levels, uint8_t bitDepth, bool monochrome);

// True when `setup` is converted with the 16.16 BT.601 limited formula and
// its kernels: 8-bit BT.601 (5 or 6) limited range with chroma, not HDR.
bool IsLegacyBt601(const ColourSetup& setup);

// The names script sees ("bt709", "limited", "pq", ...); static text, "unknown"
// for a code point without a name.
const char* MatrixName(uint8_t matrix);
const char* TransferName(uint8_t transfer);
const char* PrimariesName(uint8_t primaries);

// Normalised Y'CbCr (or G'B'R') of one sample triple, in doubles, by the
// quantisation equations of H.273 for the setup's range and depth; then the
// setup's matrix gives R'G'B' in [0, 1] (before clamping). The reference
// that tests hold every kernel to; not used by the kernels.
void ReferenceRgb(const ColourSetup& setup, int y, int u, int v, double rgb[3]);

// The matrix every SDR kernel but the BT.601 16.16 one applies, at 8, 10
// and 12 bits alike, in signed 16-bit words throughout so that SIMD kernels
// keep 16 pixels a register. With depth n, samples Y, U, V and
//   Yw = Y << (15 - n)                 (a word, never above 32,767)
//   Uw = (U - 2^(n-1)) << (16 - n)     (a signed word; Vw likewise)
//   M(w, k) = (w * k + 2^14) >> 15     (pmulhrsw: a product rounded)
// each channel C of B, G, R is, in 1/64 of a code value,
//   chroma = M(Uw, cb[C]) + M(Vw, cr[C]) + bias[C]
//   luma   = M(Yw, luma[C]) + d
//   C      = clamp(saturate16(luma + chroma) >> 6, 0, 255)
// where d is 32 (one half: rounding) or the ordered dither's threshold for
// (row & 7, column & 7). Every partial sum of the known matrices fits a
// word; only the last sum can leave it, and it saturates toward the clamp
// it would reach anyway. Three rounded products, the coefficients' own
// rounding at 1/32,768 and the bias's at 1/128 keep each output within
// 1/16 of a code value of the exact value before its rounding (or dither).
struct YuvWordMatrix {
  int16_t luma[3] = {};
  int16_t cb[3] = {};
  int16_t cr[3] = {};
  int16_t bias[3] = {};
  int16_t dither[8][8] = {};
  int bitDepth = 8;
};

// The tone mapper's curves, built once per stream (PrepareConversion,
// colour.cpp): arithmetic in single precision with fused multiply-adds,
// with no table a SIMD kernel would have to gather from (one 8-lane gather
// costs about as much as a whole SDR conversion). Curves are cubics on 8
// pieces; a kernel picks a piece's coefficients from a register by its
// index (SignalLight, EetfGain, Bt709Code in convert_pixel.h).
struct ToneMap {
  static constexpr int kPieces = 8;
  // B, G, R signal in [0, 1] (before its clamp) of samples Y, U, V:
  // fma(m[0], Y, fma(m[1], U, fma(m[2], V, m[3]))).
  float matrix[3][4];
  // The square root of the light (1.0 = 10,000 cd/m2 for PQ, the scene's
  // peak for HLG) of a signal e on piece i = floor(8e) at t = 8e - i:
  // coefficient k of piece i is signal[k][i].
  float signal[4][kPieces];
  // The EETF's gain of m, the largest signal (PQ) or the base-2 logarithm
  // of the largest display light (HLG), on the piece
  // i = clamp(trunc(fma(m, gainScale, gainOffset)), 0, 7): piece 0 below
  // the knee (the constant SDR scale), 1..7 even pieces up to the peak.
  float gain[4][kPieces];
  float gainScale = 0, gainOffset = 0;
  float gamut[3][3];            // linear BT.2020 (or source) RGB -> linear BT.709 RGB
  // d by (row & 7, column & 7), in 1/256 of an output code: the ordered
  // dither's thresholds, or one half everywhere with dither off.
  int32_t dither[8][8];
  bool hlg = false;
};

// A prepared conversion: what the convert thread builds when the setup or
// the options change, and hands to the kernels by pointer.
struct YuvConversion {
  ColourSetup setup;
  ConvertOptions options;
  bool legacy = true;   // the BT.601 16.16 kernels; `words` and `matrix` unused
  bool tone = false;    // HDR: `toneMap`
  YuvWordMatrix words;  // SDR: the matrix of every kernel but the legacy ones
  ToneMap toneMap;      // valid when `tone`
};

// Fills `out` for `setup` and `options`. Tone mapping curves are fitted only
// for PQ and HLG. Costs up to about 0.05 ms (the fits); call once
// per change, never per picture.
void PrepareConversion(const ColourSetup& setup, const ConvertOptions& options,
                       YuvConversion* out);

// The ordered dither: an 8 x 8 Bayer matrix, k = 0..63 by the matrix, gives
// thresholds (2j + 1) / 64 of one output step with j = k >> 1 (the SDR word
// matrix: d = k | 1 in 1/64 steps), or (k + 0.5) / 64 (the tone mapper's
// 1/256 steps), added before the truncating shift in place of the one half
// of plain rounding. The same pattern every
// picture, so a still picture holds still; the result is the exact value
// rounded up or down (|error| < 1 code value) and a flat area's mean is kept.
extern const uint8_t kBayer8[8][8];
