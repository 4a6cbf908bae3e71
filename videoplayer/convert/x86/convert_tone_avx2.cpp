// AVX2 kernels of the tone mapper (convert_pixel.h, ConvertSpanTone), 8
// pixels per step in single precision: the matrix, PQ's curves and the
// BT.709 curve by fused multiply-adds, each cubic's coefficients picked by
// vpermps from a register (no gathers), HLG's OOTF by base-2 logarithm and
// power, in the reference's own order of operations, so that
// every byte equals the reference's (IEEE multiplies, fused multiply-adds,
// adds and divides round alike in both). Compiled with -mavx2 -mfma and
// -ffp-contract=off (no multiply and add may fuse where the reference's do
// not), run only after the CPU check for both.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "videoplayer/convert/convert_pixel.h"
#include "videoplayer/convert/x86/convert_x86.h"

namespace {

// 8 samples as dwords; 4:2:0 reads 4 chroma samples, each for a pixel pair.
template <int kShiftX>
VP_CONVERT_INLINE __m256i LoadSamples(const uint16_t* p) {
  if (kShiftX) {
    const __m128i four = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepu16_epi32(_mm_unpacklo_epi16(four, four));
  }
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

VP_CONVERT_INLINE __m256i ClampInt(__m256i v, int32_t top) {
  return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(top));
}

// Log2 (convert_pixel.h) of 8 values of 0 or more.
VP_CONVERT_INLINE __m256 Log2(__m256 x) {
  const __m256i bits = _mm256_castps_si256(x);
  const __m256 mantissa = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x7fffff)),
                                                              _mm256_set1_epi32(0x3f800000)));
  const __m256 u = _mm256_sub_ps(mantissa, _mm256_set1_ps(1.0f));
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(kLog2Poly[4]), u, _mm256_set1_ps(kLog2Poly[3]));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(kLog2Poly[2]));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(kLog2Poly[1]));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(kLog2Poly[0]));
  const __m256i exponent = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127));
  return _mm256_add_ps(_mm256_cvtepi32_ps(exponent), p);
}

// Exp2 (convert_pixel.h) of 8 values.
VP_CONVERT_INLINE __m256 Exp2(__m256 x) {
  const __m256 whole = _mm256_floor_ps(x);
  const __m256 r = _mm256_sub_ps(x, whole);
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(kExp2Poly[3]), r, _mm256_set1_ps(kExp2Poly[2]));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExp2Poly[1]));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExp2Poly[0]));
  const __m256i scale = _mm256_slli_epi32(_mm256_cvttps_epi32(whole), 23);
  return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(p), scale));
}

// The kernel walks a row in passes over chunks of kChunk pixels, each
// pass one stage for the whole chunk through buffers: the signal and its
// light (Signal), HLG's OOTF (Ootf), the gain and primaries (Light), the
// pull toward luminance (Fit), the scale below white (FitWhite), the
// BT.709 curve and bytes (Finish). In one pass per step the dependency
// chain of some 300 operations is so long that the scheduler holds one
// step at a time; each stage alone is short enough for several steps to
// overlap (one pass: 9.9 ms a 1080p PQ picture; two: 8.4; these six: 7.6).
// The buffers stay in the first-level cache.
constexpr int kChunk = 256;

// One of the tone mapper's cubics (ToneMap): its 8 pieces' coefficients in
// registers.
struct Cubic {
  __m256 c[4];
  void Load(const float (*from)[ToneMap::kPieces]) {
    for (int k = 0; k < 4; ++k) c[k] = _mm256_loadu_ps(from[k]);
  }
  // PieceCubic of pieces `i` at `t`.
  VP_CONVERT_INLINE __m256 At(__m256i i, __m256 t) const {
    __m256 p = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(c[3], i), t, _mm256_permutevar8x32_ps(c[2], i));
    p = _mm256_fmadd_ps(p, t, _mm256_permutevar8x32_ps(c[1], i));
    return _mm256_fmadd_ps(p, t, _mm256_permutevar8x32_ps(c[0], i));
  }
};

struct Constants {
  __m256 matrix[3][4];
  Cubic signal, gain;
  __m256 gainScale, gainOffset;
};

VP_CONVERT_INLINE __m256 LoadSamples(const uint16_t* p, bool pairs) {
  return _mm256_cvtepi32_ps(pairs ? LoadSamples<1>(p) : LoadSamples<0>(p));
}

// SignalLight of 8 signals.
VP_CONVERT_INLINE __m256 SignalLight(const Cubic& signal, __m256 e) {
  const __m256 x = _mm256_mul_ps(e, _mm256_set1_ps(8.0f));
  const __m256i i = _mm256_min_epi32(_mm256_cvttps_epi32(x), _mm256_set1_epi32(ToneMap::kPieces - 1));
  const __m256 root = signal.At(i, _mm256_sub_ps(x, _mm256_cvtepi32_ps(i)));
  return _mm256_mul_ps(root, root);
}

// The source light of 8 pixels (B, G, R) and, for PQ, their largest
// signal, into `lit` (four rows of kChunk floats) at `at`.
template <int kShiftX, bool kHlg>
VP_CONVERT_INLINE void Signal(const Constants& k, const uint16_t* y, const uint16_t* u, const uint16_t* v,
                              float (*lit)[kChunk], int at) {
  const __m256 Y = LoadSamples(y, false), U = LoadSamples(u, kShiftX), V = LoadSamples(v, kShiftX);
  __m256 signal[3];
  for (int c = 0; c < 3; ++c) {
    const __m256* m = k.matrix[c];
    const __m256 e = _mm256_fmadd_ps(m[0], Y, _mm256_fmadd_ps(m[1], U, _mm256_fmadd_ps(m[2], V, m[3])));
    // std::min(std::max(x, 0), 1): max_ps(x, 0) and min_ps(x, 1) make the
    // same choices for every number (no NaN reaches here).
    signal[c] = _mm256_min_ps(_mm256_max_ps(e, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
    _mm256_store_ps(lit[c] + at, SignalLight(k.signal, signal[c]));
  }
  if (!kHlg) _mm256_store_ps(lit[3] + at, _mm256_max_ps(_mm256_max_ps(signal[2], signal[1]), signal[0]));
}

// HLG: the OOTF of the light Signal left in `lit` at `at`, in place, and
// the base-2 logarithm of the largest channel's into its fourth row.
VP_CONVERT_INLINE void Ootf(float (*lit)[kChunk], int at) {
  __m256 light[3];  // B, G, R
  for (int c = 0; c < 3; ++c) light[c] = _mm256_load_ps(lit[c] + at);
  const __m256 ys = _mm256_fmadd_ps(
      _mm256_set1_ps(0.0593f), light[0],
      _mm256_fmadd_ps(_mm256_set1_ps(0.6780f), light[1], _mm256_mul_ps(_mm256_set1_ps(0.2627f), light[2])));
  const __m256 gamma =
      Exp2(_mm256_fmadd_ps(_mm256_set1_ps(kHlgOotfExponent), Log2(ys), _mm256_set1_ps(kHlgOotfLog2Scale)));
  for (int c = 0; c < 3; ++c) {
    light[c] = _mm256_mul_ps(light[c], gamma);
    _mm256_store_ps(lit[c] + at, light[c]);
  }
  // std::max(a, std::max(b, c)) is (x < y ? y : x): max_ps(y, x) keeps x
  // unless x < y, the same choice.
  _mm256_store_ps(lit[3] + at, Log2(_mm256_max_ps(_mm256_max_ps(light[2], light[1]), light[0])));
}

// Linear BT.709 R, G, B of 8 pixels before their fit into the gamut, into
// `rgb` (three rows of kChunk floats) at `at`, from what Signal left in
// `lit` there.
VP_CONVERT_INLINE void Light(const Constants& k, const ToneMap& t, const float (*lit)[kChunk],
                             float (*rgbOut)[kChunk], int at) {
  __m256 light[3];  // B, G, R
  for (int c = 0; c < 3; ++c) light[c] = _mm256_load_ps(lit[c] + at);
  const __m256 top = _mm256_load_ps(lit[3] + at);  // what the gain is of (ToneMap::gain)
  const __m256 x = _mm256_fmadd_ps(top, k.gainScale, k.gainOffset);
  const __m256i i = ClampInt(_mm256_cvttps_epi32(x), ToneMap::kPieces - 1);
  const __m256 gain = k.gain.At(i, _mm256_sub_ps(x, _mm256_cvtepi32_ps(i)));
  const __m256 r = _mm256_mul_ps(light[2], gain), g = _mm256_mul_ps(light[1], gain),
               b = _mm256_mul_ps(light[0], gain);
  for (int i = 0; i < 3; ++i) {
    const __m256 rgb =
        _mm256_fmadd_ps(_mm256_set1_ps(t.gamut[i][0]), r,
                        _mm256_fmadd_ps(_mm256_set1_ps(t.gamut[i][1]), g, _mm256_mul_ps(_mm256_set1_ps(t.gamut[i][2]), b)));
    _mm256_store_ps(rgbOut[i] + at, rgb);
  }
}

// Bt709Code of 8 lights in [0, 1].
VP_CONVERT_INLINE __m256 Bt709Code(__m256 l) {
  const __m256i bits = _mm256_castps_si256(l);
  const __m256 mantissa = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x7fffff)),
                                                              _mm256_set1_epi32(0x3f800000)));
  const __m256 u = _mm256_sub_ps(mantissa, _mm256_set1_ps(1.0f));
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(kOetfPoly[3]), u, _mm256_set1_ps(kOetfPoly[2]));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(kOetfPoly[1]));
  p = _mm256_fmadd_ps(p, u, _mm256_set1_ps(kOetfPoly[0]));
  // vpermps reads the low three bits of the exponent's.
  const __m256 scale = _mm256_permutevar8x32_ps(_mm256_loadu_ps(kOetfScale), _mm256_srli_epi32(bits, 23));
  const __m256 curve = _mm256_fmadd_ps(scale, p, _mm256_set1_ps(kOetfOffset));
  const __m256 linear = _mm256_fmadd_ps(l, _mm256_set1_ps(kOetfLinear), _mm256_set1_ps(0.5f));
  return _mm256_blendv_ps(curve, linear, _mm256_cmp_ps(l, _mm256_set1_ps(kOetfKnee), _CMP_LT_OQ));
}

// Colours with a negative channel pulled toward their own luminance, in
// place: the first half of the gamut fit of 8 pixels whose light Light
// stored at `at`.
VP_CONVERT_INLINE void Fit(float (*rgbAt)[kChunk], int at) {
  __m256 rgb[3];
  for (int i = 0; i < 3; ++i) rgb[i] = _mm256_load_ps(rgbAt[i] + at);
  // std::min(a, std::min(b, c)) is (y < x ? y : x): min_ps(y, x).
  const __m256 low = _mm256_min_ps(_mm256_min_ps(rgb[2], rgb[1]), rgb[0]);
  const __m256 negative = _mm256_cmp_ps(low, _mm256_setzero_ps(), _CMP_LT_OQ);
  if (_mm256_movemask_ps(negative)) {
    const __m256 weighted =
        _mm256_fmadd_ps(_mm256_set1_ps(0.2126f), rgb[0],
                        _mm256_fmadd_ps(_mm256_set1_ps(0.7152f), rgb[1], _mm256_mul_ps(_mm256_set1_ps(0.0722f), rgb[2])));
    const __m256 luma = _mm256_max_ps(_mm256_setzero_ps(), weighted);
    const __m256 keep = _mm256_div_ps(luma, _mm256_sub_ps(luma, low));
    for (__m256& c : rgb) {
      const __m256 pulled = _mm256_fmadd_ps(keep, _mm256_sub_ps(c, luma), luma);
      c = _mm256_blendv_ps(c, pulled, negative);
    }
  }
  for (int i = 0; i < 3; ++i) _mm256_store_ps(rgbAt[i] + at, rgb[i]);
}

// Colours above white scaled down, in place: a pass of its own, as the
// pull toward luminance before it has one, so that neither division waits
// on the other.
VP_CONVERT_INLINE void FitWhite(float (*rgbAt)[kChunk], int at) {
  __m256 rgb[3];
  for (int i = 0; i < 3; ++i) rgb[i] = _mm256_load_ps(rgbAt[i] + at);
  const __m256 high = _mm256_max_ps(_mm256_max_ps(rgb[2], rgb[1]), rgb[0]);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 above = _mm256_cmp_ps(high, one, _CMP_GT_OQ);
  if (_mm256_movemask_ps(above)) {
    // x * 1 is x: the lanes within white keep their value as the
    // reference's multiply by 1 does.
    const __m256 fit = _mm256_blendv_ps(one, _mm256_div_ps(one, high), above);
    for (__m256& c : rgb) c = _mm256_mul_ps(c, fit);
  }
  for (int i = 0; i < 3; ++i) _mm256_store_ps(rgbAt[i] + at, rgb[i]);
}

// The BT.709 curve, the dither and the bytes of 8 pixels whose light Fit
// left at `at`.
VP_CONVERT_INLINE void Finish(const float (*rgbIn)[kChunk], int at, __m256i dither, const uint8_t* a,
                              uint8_t* dst) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 rgb[3];
  for (int i = 0; i < 3; ++i) rgb[i] = _mm256_load_ps(rgbIn[i] + at);
  __m256i out[3];  // R, G, B
  for (int c = 0; c < 3; ++c) {
    // std::min(std::max(x, 0), 1): max_ps(x, 0) and min_ps(x, 1) make the
    // same choices for every number (no NaN reaches here).
    const __m256 l = _mm256_min_ps(_mm256_max_ps(rgb[c], _mm256_setzero_ps()), one);
    const __m256i code = _mm256_cvttps_epi32(Bt709Code(l));
    out[c] = _mm256_srai_epi32(_mm256_add_epi32(code, dither), 8);
  }
  const __m256i alpha = a ? _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)))
                          : _mm256_set1_epi32(kOpaque);
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(out[2], out[1]), _mm256_packs_epi32(out[0], alpha));
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                         0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_shuffle_epi8(bytes, order));
}

template <int kShiftX, bool kHlg>
void ToneRows(const ConvertRows& rows) {
  const ToneMap& t = rows.conversion->toneMap;
  Constants k;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 4; ++i) k.matrix[c][i] = _mm256_set1_ps(t.matrix[c][i]);
  }
  k.signal.Load(t.signal);
  k.gain.Load(t.gain);
  k.gainScale = _mm256_set1_ps(t.gainScale);
  k.gainOffset = _mm256_set1_ps(t.gainOffset);
  const int end = rows.width - rows.width % 8;
  const uint16_t* u = reinterpret_cast<const uint16_t*>(rows.u);
  const uint16_t* v = reinterpret_cast<const uint16_t*>(rows.v);
  for (int i = 0; i < rows.rowCount; ++i) {
    const uint16_t* y = reinterpret_cast<const uint16_t*>(rows.y[i]);
    const uint8_t* a = rows.a[i];
    const int alphaWidth = rows.alphaWidth[i];
    uint8_t* dst = rows.dst[i];
    const __m256i dither = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.dither[rows.row[i] & 7]));
    alignas(32) float lit[4][kChunk];
    alignas(32) float rgb[3][kChunk];
    for (int begin = 0; begin < end; begin += kChunk) {
      const int stop = std::min(end, begin + kChunk);
      for (int x = begin; x < stop; x += 8) {
        const int cx = x >> kShiftX;
        Signal<kShiftX, kHlg>(k, y + x, u + cx, v + cx, lit, x - begin);
      }
      if (kHlg) {
        for (int x = begin; x < stop; x += 8) Ootf(lit, x - begin);
      }
      for (int x = begin; x < stop; x += 8) Light(k, t, lit, rgb, x - begin);
      for (int x = begin; x < stop; x += 8) Fit(rgb, x - begin);
      for (int x = begin; x < stop; x += 8) FitWhite(rgb, x - begin);
      for (int x = begin; x < stop; x += 8) {
        const int covered = alphaWidth - x;
        if (covered <= 0) {
          Finish(rgb, x - begin, dither, nullptr, dst + 4 * x);
        } else if (covered >= 8) {
          Finish(rgb, x - begin, dither, a + x, dst + 4 * x);
        } else {
          uint8_t edge[8];
          std::memset(edge, kOpaque, sizeof(edge));
          std::memcpy(edge, a + x, size_t(covered));
          Finish(rgb, x - begin, dither, edge, dst + 4 * x);
        }
      }
    }
    ConvertSpanTone<kShiftX>(rows, i, end);
  }
}

template <int kShiftX>
void ToneRowsEither(const ConvertRows& rows) {
  rows.conversion->toneMap.hlg ? ToneRows<kShiftX, true>(rows) : ToneRows<kShiftX, false>(rows);
}

}  // namespace

void convert_tone16_444_avx2(const ConvertRows& rows) { ToneRowsEither<0>(rows); }
void convert_tone16_420_avx2(const ConvertRows& rows) { ToneRowsEither<1>(rows); }
