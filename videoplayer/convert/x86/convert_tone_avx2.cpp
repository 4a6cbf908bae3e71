// AVX2 kernels of the tone mapper (convert_pixel.h, ConvertSpanTone), 8
// pixels per step in 32-bit lanes: the integer matrix with pmulld, the
// light and gain tables by gathers, the BT.709 curve's quartic and the rest
// in single precision in the reference's own order of operations, so that
// every byte equals the reference's (IEEE multiplies, adds, divides and
// square roots round alike in both; this file is compiled without FMA,
// which would round differently). Compiled with
// -mavx2 and run only after the CPU check.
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

// LightStep (convert_pixel.h) of 8 lights.
VP_CONVERT_INLINE __m256i LightStep(__m256 light) {
  const __m256i bits = _mm256_srli_epi32(_mm256_castps_si256(light), 16);
  return ClampInt(_mm256_sub_epi32(bits, _mm256_set1_epi32(ToneMap::kLightBase)), ToneMap::kLightSteps - 1);
}

// The kernel walks a row in two passes over chunks of kChunk pixels: the
// light (matrix, tables, gain, primaries) of the whole chunk into a buffer,
// then the rest. One pass of both halves per step made a dependency chain
// of some 150 cycles per 8 pixels with so many operations that the reorder
// window held one step at a time; each half alone is short enough for
// several steps to overlap. The buffer stays in the first-level cache.
constexpr int kChunk = 256;

struct Constants {
  __m256i coef[3][3];
  __m256i bias[3];  // bias plus the matrix's rounding
  __m128i shift;
};

// Linear BT.709 R, G, B of 8 pixels before their fit into the gamut, into
// `rgb` (three rows of kChunk floats) at `at`.
template <int kShiftX, bool kHlg>
VP_CONVERT_INLINE void Light(const Constants& k, const ToneMap& t, const uint16_t* y, const uint16_t* u,
                             const uint16_t* v, float (*rgbOut)[kChunk], int at) {
  const __m256i Y = LoadSamples<0>(y), U = LoadSamples<kShiftX>(u), V = LoadSamples<kShiftX>(v);
  __m256 light[3];  // B, G, R
  __m256i code[3];
  for (int c = 0; c < 3; ++c) {
    const __m256i sum = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(k.coef[c][0], Y), _mm256_mullo_epi32(k.coef[c][1], U)),
                         _mm256_mullo_epi32(k.coef[c][2], V)),
        k.bias[c]);
    code[c] = ClampInt(_mm256_sra_epi32(sum, k.shift), ToneMap::kCodes - 1);
    light[c] = _mm256_i32gather_ps(t.linear, code[c], 4);
  }
  __m256 gain;
  if (kHlg) {
    const __m256 ys = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.0593f), light[0]),
                                                  _mm256_mul_ps(_mm256_set1_ps(0.6780f), light[1])),
                                    _mm256_mul_ps(_mm256_set1_ps(0.2627f), light[2]));
    const __m256 gamma = _mm256_i32gather_ps(t.hlgGamma, LightStep(ys), 4);
    for (__m256& l : light) l = _mm256_mul_ps(l, gamma);
    // std::max(a, std::max(b, c)) is (x < y ? y : x): max_ps(y, x) keeps x
    // unless x < y, the same choice.
    const __m256 peak = _mm256_max_ps(_mm256_max_ps(light[2], light[1]), light[0]);
    gain = _mm256_i32gather_ps(t.gain, LightStep(peak), 4);
  } else {
    gain = _mm256_i32gather_ps(t.gainByCode, _mm256_max_epi32(code[0], _mm256_max_epi32(code[1], code[2])), 4);
  }
  const __m256 r = _mm256_mul_ps(light[2], gain), g = _mm256_mul_ps(light[1], gain),
               b = _mm256_mul_ps(light[0], gain);
  __m256 rgb[3];
  for (int i = 0; i < 3; ++i) {
    rgb[i] = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(t.gamut[i][0]), r),
                                         _mm256_mul_ps(_mm256_set1_ps(t.gamut[i][1]), g)),
                           _mm256_mul_ps(_mm256_set1_ps(t.gamut[i][2]), b));
    _mm256_store_ps(rgbOut[i] + at, rgb[i]);
  }
}

// The gamut fit, the BT.709 curve, the dither and the bytes of 8 pixels
// whose light Light stored at `at`.
VP_CONVERT_INLINE void Finish(const float (*rgbIn)[kChunk], int at, __m256i dither, const uint8_t* a,
                              uint8_t* dst) {
  __m256 rgb[3];
  for (int i = 0; i < 3; ++i) rgb[i] = _mm256_load_ps(rgbIn[i] + at);
  // std::min(a, std::min(b, c)) is (y < x ? y : x): min_ps(y, x).
  const __m256 low = _mm256_min_ps(_mm256_min_ps(rgb[2], rgb[1]), rgb[0]);
  const __m256 negative = _mm256_cmp_ps(low, _mm256_setzero_ps(), _CMP_LT_OQ);
  if (_mm256_movemask_ps(negative)) {
    const __m256 weighted = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.2126f), rgb[0]),
                                                        _mm256_mul_ps(_mm256_set1_ps(0.7152f), rgb[1])),
                                          _mm256_mul_ps(_mm256_set1_ps(0.0722f), rgb[2]));
    const __m256 luma = _mm256_max_ps(_mm256_setzero_ps(), weighted);
    const __m256 keep = _mm256_div_ps(luma, _mm256_sub_ps(luma, low));
    for (__m256& c : rgb) {
      const __m256 pulled = _mm256_add_ps(luma, _mm256_mul_ps(keep, _mm256_sub_ps(c, luma)));
      c = _mm256_blendv_ps(c, pulled, negative);
    }
  }
  const __m256 high = _mm256_max_ps(_mm256_max_ps(rgb[2], rgb[1]), rgb[0]);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 fit = _mm256_blendv_ps(one, _mm256_div_ps(one, high), _mm256_cmp_ps(high, one, _CMP_GT_OQ));
  __m256i out[3];  // R, G, B
  for (int c = 0; c < 3; ++c) {
    // std::min(std::max(x, 0), 1): max_ps(x, 0) and min_ps(x, 1) make the
    // same choices for every number (no NaN reaches here).
    const __m256 l = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(rgb[c], fit), _mm256_setzero_ps()), one);
    const __m256 s = _mm256_sqrt_ps(l);
    __m256 curve = _mm256_set1_ps(kOetfPoly[4]);
    for (int i = 3; i >= 0; --i) curve = _mm256_add_ps(_mm256_mul_ps(curve, s), _mm256_set1_ps(kOetfPoly[i]));
    const __m256 linear = _mm256_mul_ps(l, _mm256_set1_ps(kOetfLinear));
    const __m256 value = _mm256_blendv_ps(curve, linear, _mm256_cmp_ps(l, _mm256_set1_ps(kOetfKnee), _CMP_LT_OQ));
    const __m256i code = _mm256_cvttps_epi32(_mm256_add_ps(value, _mm256_set1_ps(0.5f)));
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
  const YuvMatrix& m = rows.conversion->matrix;
  const ToneMap& t = rows.conversion->toneMap;
  Constants k;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 3; ++i) k.coef[c][i] = _mm256_set1_epi32(m.coef[c][i]);
    k.bias[c] = _mm256_set1_epi32(m.bias[c] + (1 << (m.shift - 1)));
  }
  k.shift = _mm_cvtsi32_si128(m.shift);
  const int end = rows.width - rows.width % 8;
  const uint16_t* u = reinterpret_cast<const uint16_t*>(rows.u);
  const uint16_t* v = reinterpret_cast<const uint16_t*>(rows.v);
  for (int i = 0; i < rows.rowCount; ++i) {
    const uint16_t* y = reinterpret_cast<const uint16_t*>(rows.y[i]);
    const uint8_t* a = rows.a[i];
    const int alphaWidth = rows.alphaWidth[i];
    uint8_t* dst = rows.dst[i];
    const __m256i dither = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m.dither[rows.row[i] & 7]));
    alignas(32) float rgb[3][kChunk];
    for (int begin = 0; begin < end; begin += kChunk) {
      const int stop = std::min(end, begin + kChunk);
      for (int x = begin; x < stop; x += 8) {
        const int cx = x >> kShiftX;
        Light<kShiftX, kHlg>(k, t, y + x, u + cx, v + cx, rgb, x - begin);
      }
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
