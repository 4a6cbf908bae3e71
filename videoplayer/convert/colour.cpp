// The colour description's precedence, the double-precision reference, and
// the prepared integer matrices and tone-mapping curves.
#include "videoplayer/convert/colour.h"

#include <algorithm>
#include <cmath>

const uint8_t kBayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21},
};

namespace {

bool Said(uint8_t value, uint8_t unspecified) { return value != unspecified; }

// A matrix someone may write but nobody can convert (3 reserved, 11 and up
// the chromaticity-derived and ICtCp ones) counts as unspecified.
uint8_t UsableMatrix(uint8_t matrix) {
  return MatrixKnown(matrix) ? matrix : uint8_t(kMatrixUnspecified);
}

// Kr and Kb of the YCbCr matrices.
void LumaWeights(uint8_t matrix, double* kr, double* kb) {
  switch (matrix) {
    case kMatrixBt709: *kr = 0.2126; *kb = 0.0722; return;
    case kMatrixFcc: *kr = 0.30; *kb = 0.11; return;
    case kMatrixSmpte240: *kr = 0.212; *kb = 0.087; return;
    case kMatrixBt2020Ncl:
    case kMatrixBt2020Cl: *kr = 0.2627; *kb = 0.0593; return;
    default: *kr = 0.299; *kb = 0.114; return;
  }
}

// The linear map from raw samples (Y, U, V) to R'G'B' in [0, 1]:
// rgb[c] = sum_k a[c][k] * (sample_k - offset[k]). Order of c: R, G, B.
struct LinearMap {
  double a[3][3];
  double offset[3];
};

LinearMap MapOf(const ColourSetup& s) {
  const int depth = s.bitDepth;
  const double scale = std::ldexp(1.0, depth - 8);
  const double maxCode = std::ldexp(1.0, depth) - 1;
  // Per sample: value = (code - offset) * step. Luma-like and chroma-like
  // quantisation of H.273.
  const double lumaStep = s.fullRange ? 1.0 / maxCode : 1.0 / (219 * scale);
  const double lumaOffset = s.fullRange ? 0.0 : 16 * scale;
  const double chromaStep = s.fullRange ? 1.0 / maxCode : 1.0 / (224 * scale);
  const double chromaOffset = s.fullRange ? std::ldexp(1.0, depth - 1) : 128 * scale;
  LinearMap m = {};
  if (s.monochrome) {
    for (int c = 0; c < 3; ++c) m.a[c][0] = lumaStep;
    m.offset[0] = lumaOffset;
    return m;
  }
  if (s.matrix == kMatrixIdentity) {
    // G'B'R': every plane quantised as luma.
    m.a[0][2] = m.a[1][0] = m.a[2][1] = lumaStep;
    m.offset[0] = m.offset[1] = m.offset[2] = lumaOffset;
    return m;
  }
  m.offset[0] = lumaOffset;
  m.offset[1] = m.offset[2] = chromaOffset;
  if (s.matrix == kMatrixYcgco) {
    // U is Cg, V is Co: R = Y - Cg + Co, G = Y + Cg, B = Y - Cg - Co.
    const double rows[3][3] = {{1, -1, 1}, {1, 1, 0}, {1, -1, -1}};
    for (int c = 0; c < 3; ++c) {
      m.a[c][0] = rows[c][0] * lumaStep;
      m.a[c][1] = rows[c][1] * chromaStep;
      m.a[c][2] = rows[c][2] * chromaStep;
    }
    return m;
  }
  double kr = 0, kb = 0;
  LumaWeights(s.matrix, &kr, &kb);
  const double kg = 1 - kr - kb;
  m.a[0][0] = m.a[1][0] = m.a[2][0] = lumaStep;
  m.a[0][2] = 2 * (1 - kr) * chromaStep;
  m.a[1][1] = -2 * kb * (1 - kb) / kg * chromaStep;
  m.a[1][2] = -2 * kr * (1 - kr) / kg * chromaStep;
  m.a[2][1] = 2 * (1 - kb) * chromaStep;
  return m;
}

int16_t Word(double value) {
  return int16_t(std::clamp<long>(std::lround(value), -32767, 32767));
}

// The word matrix (colour.h, YuvWordMatrix). In 1/64 of an output code, the
// exact sum is A[C][k] * (sample_k - offset_k) with A = 64 * 255 * a; the
// factors are A scaled by what the kernels' shifts and M take away, and the
// bias gathers the offsets (less the chroma's half range, which the kernels
// take away themselves) by the rounded factors, so that only those factors'
// own rounding is left.
YuvWordMatrix WordMatrix(const ColourSetup& s, bool dither) {
  const LinearMap map = MapOf(s);
  const int depth = s.bitDepth;
  const double half = std::ldexp(1.0, depth - 1);
  YuvWordMatrix m;
  m.bitDepth = depth;
  for (int c = 0; c < 3; ++c) {
    const int rgb = 2 - c;  // B is the map's row 2
    m.luma[c] = Word(64 * 255 * map.a[rgb][0] * std::ldexp(1.0, depth));
    m.cb[c] = Word(64 * 255 * map.a[rgb][1] * std::ldexp(1.0, depth - 1));
    m.cr[c] = Word(64 * 255 * map.a[rgb][2] * std::ldexp(1.0, depth - 1));
    const double bias = -m.luma[c] * std::ldexp(map.offset[0], -depth) +
                        m.cb[c] * std::ldexp(half - map.offset[1], 1 - depth) +
                        m.cr[c] * std::ldexp(half - map.offset[2], 1 - depth);
    m.bias[c] = Word(bias);
  }
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) m.dither[y][x] = int16_t(dither ? kBayer8[y][x] | 1 : 32);
  }
  return m;
}

// SMPTE ST 2084: normalised signal to display light, 1.0 = 10,000 cd/m2,
// and back.
constexpr double kPqM1 = 2610.0 / 16384, kPqM2 = 2523.0 / 4096 * 128;
constexpr double kPqC1 = 3424.0 / 4096, kPqC2 = 2413.0 / 4096 * 32, kPqC3 = 2392.0 / 4096 * 32;

double PqToLinear(double e) {
  const double p = std::pow(std::max(e, 0.0), 1 / kPqM2);
  return std::pow(std::max(p - kPqC1, 0.0) / (kPqC2 - kPqC3 * p), 1 / kPqM1);
}

double LinearToPq(double l) {
  const double p = std::pow(std::max(l, 0.0), kPqM1);
  return std::pow((kPqC1 + kPqC2 * p) / (1 + kPqC3 * p), kPqM2);
}

// ARIB STD-B67 (BT.2100 HLG): normalised signal to scene light in [0, 1].
double HlgToScene(double e) {
  constexpr double a = 0.17883277, b = 1 - 4 * a, c = 0.55991073;
  e = std::max(e, 0.0);
  return e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
}

// The cubic through f at the four Chebyshev nodes of [a, b], in u = (x - a)
// / (b - a) on [0, 1], coefficient k into out[k][piece]: within a few
// times the best cubic's error, and never wild at the ends.
template <class F>
void FitCubic(const F& f, double a, double b, float (*out)[ToneMap::kPieces], int piece) {
  double m[4][5];
  for (int i = 0; i < 4; ++i) {
    const double u = 0.5 + 0.5 * std::cos((2 * i + 1) * 3.14159265358979323846 / 8);
    double p = 1;
    for (int k = 0; k < 4; ++k, p *= u) m[i][k] = p;
    m[i][4] = f(a + (b - a) * u);
  }
  for (int c = 0; c < 4; ++c) {  // Gauss-Jordan with partial pivoting
    int pivot = c;
    for (int r = c + 1; r < 4; ++r) {
      if (std::fabs(m[r][c]) > std::fabs(m[pivot][c])) pivot = r;
    }
    for (int k = 0; k < 5; ++k) std::swap(m[c][k], m[pivot][k]);
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      const double factor = m[r][c] / m[c][c];
      for (int k = c; k < 5; ++k) m[r][k] -= factor * m[c][k];
    }
  }
  for (int k = 0; k < 4; ++k) out[k][piece] = float(m[k][4] / m[k][k]);
}


}  // namespace

bool MatrixKnown(uint8_t matrix) {
  return matrix == kMatrixIdentity || matrix == kMatrixBt709 ||
         (matrix >= kMatrixFcc && matrix <= kMatrixBt2020Cl);
}

ColourSetup ResolveColour(const ColourTags& container, const ColourTags& bitstream,
                          const LightLevels& levels, uint8_t bitDepth, bool monochrome) {
  ColourSetup s;
  const uint8_t containerMatrix = UsableMatrix(container.matrix);
  const uint8_t bitstreamMatrix = UsableMatrix(bitstream.matrix);
  s.matrix = Said(containerMatrix, kMatrixUnspecified)   ? containerMatrix
             : Said(bitstreamMatrix, kMatrixUnspecified) ? bitstreamMatrix
                                                         : uint8_t(kMatrixBt470bg);
  // Range 3 ("defined by MatrixCoefficients/TransferCharacteristics") says
  // nothing this converter can use: as unspecified.
  auto range = [](uint8_t r) { return r == kRangeLimited || r == kRangeFull ? r : uint8_t(kRangeUnspecified); };
  const uint8_t r = range(container.range) != kRangeUnspecified ? range(container.range)
                                                               : range(bitstream.range);
  // G'B'R' without a word on its range is full range, as every RGB source is.
  s.fullRange = r == kRangeFull || (r == kRangeUnspecified && s.matrix == kMatrixIdentity);
  s.transfer = Said(container.transfer, kTransferUnspecified) ? container.transfer : bitstream.transfer;
  s.primaries =
      Said(container.primaries, kPrimariesUnspecified) ? container.primaries : bitstream.primaries;
  s.bitDepth = bitDepth;
  s.monochrome = monochrome;
  s.peakLuminance = levels.maxCll ? levels.maxCll : levels.masteringMax;
  return s;
}

bool IsLegacyBt601(const ColourSetup& s) {
  return s.bitDepth == 8 && !s.fullRange && !s.monochrome &&
         (s.matrix == kMatrixBt470bg || s.matrix == kMatrixSmpte170) &&
         s.transfer != kTransferPq && s.transfer != kTransferHlg;
}

const char* MatrixName(uint8_t matrix) {
  switch (matrix) {
    case kMatrixIdentity: return "gbr";
    case kMatrixBt709: return "bt709";
    case kMatrixFcc: return "fcc";
    case kMatrixBt470bg: return "bt470bg";
    case kMatrixSmpte170: return "smpte170m";
    case kMatrixSmpte240: return "smpte240m";
    case kMatrixYcgco: return "ycgco";
    case kMatrixBt2020Ncl: return "bt2020nc";
    case kMatrixBt2020Cl: return "bt2020c";
    default: return "unknown";
  }
}

const char* TransferName(uint8_t transfer) {
  switch (transfer) {
    case 1: return "bt709";
    case 4: return "bt470m";
    case 5: return "bt470bg";
    case 6: return "smpte170m";
    case 7: return "smpte240m";
    case 8: return "linear";
    case 13: return "srgb";
    case 14: return "bt2020-10";
    case 15: return "bt2020-12";
    case kTransferPq: return "pq";
    case kTransferHlg: return "hlg";
    default: return "unknown";
  }
}

const char* PrimariesName(uint8_t primaries) {
  switch (primaries) {
    case 1: return "bt709";
    case 4: return "bt470m";
    case 5: return "bt470bg";
    case 6: return "smpte170m";
    case 7: return "smpte240m";
    case kPrimariesBt2020: return "bt2020";
    case 12: return "p3";
    default: return "unknown";
  }
}

void ReferenceRgb(const ColourSetup& setup, int y, int u, int v, double rgb[3]) {
  const LinearMap m = MapOf(setup);
  const double in[3] = {double(y), double(u), double(v)};
  for (int c = 0; c < 3; ++c) {
    rgb[c] = 0;
    for (int k = 0; k < 3; ++k) rgb[c] += m.a[c][k] * (in[k] - m.offset[k]);
  }
}

void PrepareConversion(const ColourSetup& setup, const ConvertOptions& options,
                       YuvConversion* out) {
  out->setup = setup;
  out->options = options;
  out->tone = setup.transfer == kTransferPq || setup.transfer == kTransferHlg;
  out->legacy = !out->tone && IsLegacyBt601(setup);
  const bool dither = options.dither && setup.bitDepth > 8;
  if (!out->tone) {
    out->words = WordMatrix(setup, dither);
    return;
  }
  // HDR: the matrix gives the signal in floats; the dither applies to the
  // 8-bit output of the curves, in 1/256 steps.
  ToneMap& t = out->toneMap;
  const LinearMap map = MapOf(setup);
  for (int c = 0; c < 3; ++c) {
    const int rgb = 2 - c;  // B is the map's row 2
    double bias = 0;
    for (int k = 0; k < 3; ++k) {
      t.matrix[c][k] = float(map.a[rgb][k]);
      bias -= map.a[rgb][k] * map.offset[k];
    }
    t.matrix[c][3] = float(bias);
  }
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) t.dither[y][x] = options.dither ? 4 * kBayer8[y][x] + 2 : 128;
  }
  t.hlg = setup.transfer == kTransferHlg;
  // HLG's nominal display: 1000 cd/m2, OOTF gamma 1.2 (BT.2100; the
  // kernels' HlgOotf).
  constexpr double kHlgPeak = 1000;
  // The light's square root is a cubic within 0.013 of an output code on
  // each eighth of the signal (PQ; HLG 0.0013, its lower half exact): the
  // light itself spans too many decades within the lowest pieces, and
  // higher roots are steep near black.
  for (int i = 0; i < ToneMap::kPieces; ++i) {
    FitCubic([&](double e) { return std::sqrt(t.hlg ? HlgToScene(e) : PqToLinear(e)); }, i / 8.0,
             (i + 1) / 8.0, t.signal, i);
  }
  // BT.2390 EETF in the PQ domain, from the source's [0, peak] onto an SDR
  // display of 100 cd/m2, applied to the largest of R, G and B and the same
  // gain given to all three, so that the ratios between channels (hue and
  // saturation) are kept. Peak: MaxCLL, else the mastering display's
  // maximum, else 1000 cd/m2 (HLG: its nominal 1000).
  const double peak = t.hlg ? kHlgPeak : setup.peakLuminance ? double(setup.peakLuminance) : 1000.0;
  constexpr double kSdrPeak = 100;
  const double srcMax = LinearToPq(peak / 10000);
  const double dstMax = LinearToPq(kSdrPeak / 10000) / srcMax;
  const double ks = 1.5 * dstMax - 0.5;
  auto eetf = [&](double pq) {
    double e1 = std::min(pq / srcMax, 1.0);
    if (e1 > ks && ks < 1) {
      const double tt = (e1 - ks) / (1 - ks);
      const double t2 = tt * tt, t3 = t2 * tt;
      e1 = (2 * t3 - 3 * t2 + 1) * ks + (t3 - 2 * t2 + tt) * (1 - ks) + (-2 * t3 + 3 * t2) * dstMax;
    }
    return PqToLinear(e1 * srcMax) * 10000 / kSdrPeak;  // SDR light, 1.0 = display peak
  };
  // The gain as a function of the largest signal (PQ: the signal rises with
  // light, so the largest signal is the largest channel's light), or of the
  // largest display light's base-2 logarithm (HLG, whose display light
  // comes after the OOTF). It is the SDR scale itself up to the knee, then
  // smooth: the spline leaves the knee and meets the peak with the curve's
  // own slope, so seven even cubics above the knee keep it within 3.4
  // parts in 10^4 (0.04 of an output code) for peaks of 50 to 10,000 cd/m2.
  const double kneeSignal = ks < 1 ? ks * srcMax : srcMax;
  const double knee = t.hlg ? std::log2(PqToLinear(kneeSignal)) : kneeSignal;
  const double top = t.hlg ? std::log2(kHlgPeak / 10000) : 1.0;
  const double width = (top - knee) / (ToneMap::kPieces - 1);
  t.gainScale = float(1 / width);
  t.gainOffset = float(1 - knee / width);
  for (int k = 0; k < 4; ++k) t.gain[k][0] = k == 0 ? float(10000 / kSdrPeak) : 0.0f;
  for (int i = 1; i < ToneMap::kPieces; ++i) {
    FitCubic(
        [&](double m) {
          const double light = t.hlg ? std::exp2(m) : PqToLinear(m);
          return eetf(t.hlg ? LinearToPq(light) : m) / light;
        },
        knee + (i - 1) * width, knee + i * width, t.gain, i);
  }
  // BT.2020 to BT.709 primaries in linear light (BT.2087). PQ and HLG
  // without a word on their primaries are BT.2100's, BT.2020; sources that
  // name other primaries are taken as BT.709 already.
  const bool wide = setup.primaries == kPrimariesBt2020 || setup.primaries == kPrimariesUnspecified;
  static const float kBt2020To709[3][3] = {{1.6605f, -0.5876f, -0.0728f},
                                          {-0.1246f, 1.1329f, -0.0083f},
                                          {-0.0182f, -0.1006f, 1.1187f}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      t.gamut[r][c] = wide ? kBt2020To709[r][c] : (r == c ? 1.0f : 0.0f);
    }
  }
}
