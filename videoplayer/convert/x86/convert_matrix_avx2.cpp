// AVX2 kernels of the integer matrix (colour.h, YuvMatrix) on 8-bit and
// 16-bit samples, 16 pixels per step. Compiled with -mavx2 and run only
// after the CPU check; everything but the entry points has internal linkage.
//
// The method. For each channel the reference computes, in 32 bits,
//   coef0 * Y + coef1 * U + coef2 * V + bias + (t << (shift - 7))
// where t is the dither's word for the column (2k + 1, or 64 for plain
// rounding: one half). Every coefficient fits a signed word, and so do the
// samples and t, so two pmaddwd on the word pairs (Y, U) and (V, t) with the
// factor pairs (coef0, coef1) and (coef2, 1 << (shift - 7)) give the exact
// 32-bit sum less the bias; the same arithmetic shift and the saturating
// packs (the clamp) then give the reference's bytes.
#include <immintrin.h>

#include <cstring>

#include "videoplayer/convert/convert_pixel.h"
#include "videoplayer/convert/x86/convert_x86.h"

namespace {

struct Constants {
  __m256i yu[3];  // factor pairs (coef0, coef1) per channel B, G, R
  __m256i vt[3];  // factor pairs (coef2, 1 << (shift - 7))
  __m256i bias[3];
  __m128i shift;
  __m256i ditherWords[8];  // per row phase: t[x & 7] for 16 columns
};

VP_CONVERT_INLINE __m256i Pair(int32_t first, int32_t second) {
  return _mm256_set1_epi32(WordPair(int16_t(first), int16_t(second)));
}

void Prepare(const YuvMatrix& m, Constants* k) {
  for (int c = 0; c < 3; ++c) {
    k->yu[c] = Pair(m.coef[c][0], m.coef[c][1]);
    k->vt[c] = Pair(m.coef[c][2], 1 << (m.shift - 7));
    k->bias[c] = _mm256_set1_epi32(m.bias[c]);
  }
  k->shift = _mm_cvtsi32_si128(m.shift);
  for (int r = 0; r < 8; ++r) {
    alignas(32) int16_t words[16];
    for (int x = 0; x < 16; ++x) words[x] = int16_t(m.dither[r][x & 7] >> (m.shift - 7));
    k->ditherWords[r] = _mm256_load_si256(reinterpret_cast<const __m256i*>(words));
  }
}

// 16 samples as words in pixel order [0-7 | 8-15].
template <class T>
VP_CONVERT_INLINE __m256i Load16(const T* p) {
  if (sizeof(T) == 1) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 8 chroma samples, each doubled for the pixel pair that shares it.
template <class T>
VP_CONVERT_INLINE __m256i LoadDoubled8(const T* p) {
  const __m128i words =
      sizeof(T) == 1 ? _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))
                     : _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_set_m128i(_mm_unpackhi_epi16(words, words), _mm_unpacklo_epi16(words, words));
}

// One channel of 16 pixels as words in pixel order.
VP_CONVERT_INLINE __m256i Channel(const Constants& k, int c, __m256i yuLo, __m256i yuHi, __m256i vtLo,
                                  __m256i vtHi) {
  const __m256i lo = _mm256_sra_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(yuLo, k.yu[c]), _mm256_madd_epi16(vtLo, k.vt[c])),
                       k.bias[c]),
      k.shift);
  const __m256i hi = _mm256_sra_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(yuHi, k.yu[c]), _mm256_madd_epi16(vtHi, k.vt[c])),
                       k.bias[c]),
      k.shift);
  return _mm256_packs_epi32(lo, hi);  // lanes keep [0-3, 4-7 | 8-11, 12-15]
}

// 16 pixels of one row: 64 bytes B, G, R, A.
template <class T, int kShiftX>
VP_CONVERT_INLINE void Step(const Constants& k, __m256i dither, const T* y, const T* u, const T* v,
                            const uint8_t* a, uint8_t* dst) {
  const __m256i luma = Load16(y);
  const __m256i cb = kShiftX ? LoadDoubled8(u) : Load16(u);
  const __m256i cr = kShiftX ? LoadDoubled8(v) : Load16(v);
  const __m256i yuLo = _mm256_unpacklo_epi16(luma, cb), yuHi = _mm256_unpackhi_epi16(luma, cb);
  const __m256i vtLo = _mm256_unpacklo_epi16(cr, dither), vtHi = _mm256_unpackhi_epi16(cr, dither);
  const __m256i b = Channel(k, 0, yuLo, yuHi, vtLo, vtHi);
  const __m256i g = Channel(k, 1, yuLo, yuHi, vtLo, vtHi);
  const __m256i r = Channel(k, 2, yuLo, yuHi, vtLo, vtHi);
  const __m256i alpha = a ? Load16(a) : _mm256_set1_epi16(kOpaque);
  const __m256i br = _mm256_packus_epi16(b, r);
  const __m256i ga = _mm256_packus_epi16(g, alpha);
  const __m256i bg = _mm256_unpacklo_epi8(br, ga);
  const __m256i ra = _mm256_unpackhi_epi8(br, ga);
  const __m256i first = _mm256_unpacklo_epi16(bg, ra);   // pixels [0-3 | 8-11]
  const __m256i second = _mm256_unpackhi_epi16(bg, ra);  // pixels [4-7 | 12-15]
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(first, second, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_permute2x128_si256(first, second, 0x31));
}

template <class T, int kShiftX>
void MatrixRows(const ConvertRows& rows) {
  Constants k;
  Prepare(rows.conversion->matrix, &k);
  const int end = rows.width - rows.width % 16;
  const T* u = reinterpret_cast<const T*>(rows.u);
  const T* v = reinterpret_cast<const T*>(rows.v);
  for (int i = 0; i < rows.rowCount; ++i) {
    const T* y = reinterpret_cast<const T*>(rows.y[i]);
    const uint8_t* a = rows.a[i];
    const int alphaWidth = rows.alphaWidth[i];
    uint8_t* dst = rows.dst[i];
    const __m256i dither = k.ditherWords[rows.row[i] & 7];
    for (int x = 0; x < end; x += 16) {
      const int cx = x >> kShiftX;
      const int covered = alphaWidth - x;
      if (covered >= 16) {
        Step<T, kShiftX>(k, dither, y + x, u + cx, v + cx, a + x, dst + 4 * x);
      } else if (covered <= 0) {
        Step<T, kShiftX>(k, dither, y + x, u + cx, v + cx, nullptr, dst + 4 * x);
      } else {
        uint8_t edge[16];
        std::memset(edge, kOpaque, sizeof(edge));
        std::memcpy(edge, a + x, size_t(covered));
        Step<T, kShiftX>(k, dither, y + x, u + cx, v + cx, edge, dst + 4 * x);
      }
    }
    ConvertSpanMatrix<T, kShiftX>(rows, i, end);
  }
}

}  // namespace

void convert_matrix8_444_avx2(const ConvertRows& rows) { MatrixRows<uint8_t, 0>(rows); }
void convert_matrix8_420_avx2(const ConvertRows& rows) { MatrixRows<uint8_t, 1>(rows); }
void convert_matrix16_444_avx2(const ConvertRows& rows) { MatrixRows<uint16_t, 0>(rows); }
void convert_matrix16_420_avx2(const ConvertRows& rows) { MatrixRows<uint16_t, 1>(rows); }
