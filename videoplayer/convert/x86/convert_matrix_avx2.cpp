// AVX2 kernels of the integer matrix (colour.h, YuvMatrix) on 8-bit and
// 16-bit samples, 16 pixels per step. Compiled with -mavx2 and run only
// after the CPU check; everything but the entry points has internal linkage.
//
// The method. For each channel the reference computes, in 32 bits,
//   coef0 * Y + coef1 * U + coef2 * V + bias + (t << (shift - 7))
// where t is the dither's word for the column (2k + 1, or 64 for plain
// rounding: one half). Every coefficient fits a signed word, and so do the
// samples and t, so pmaddwd on the word pairs (U, V) with the factor pair
// (coef1, coef2) gives the chroma part once per chroma sample (for both rows
// of a 4:2:0 pair), and pmaddwd on (Y, t) with (coef0, 1 << (shift - 7)) the
// rest per pixel: the exact 32-bit sum. The same arithmetic shift and the
// saturating packs (the clamp) then give the reference's bytes.
#include <immintrin.h>

#include <cstring>

#include "videoplayer/convert/convert_pixel.h"
#include "videoplayer/convert/x86/convert_x86.h"

namespace {

struct Constants {
  __m256i uv[3];  // factor pairs (coef1, coef2) per channel B, G, R
  __m256i yt[3];  // factor pairs (coef0, 1 << (shift - 7))
  __m256i bias[3];
  __m128i shift;
  __m256i ditherWords[8];  // per row phase: t[x & 7] for 16 columns
};

VP_CONVERT_INLINE __m256i Pair(int32_t first, int32_t second) {
  return _mm256_set1_epi32(WordPair(int16_t(first), int16_t(second)));
}

void Prepare(const YuvMatrix& m, Constants* k) {
  for (int c = 0; c < 3; ++c) {
    k->uv[c] = Pair(m.coef[c][1], m.coef[c][2]);
    k->yt[c] = Pair(m.coef[c][0], 1 << (m.shift - 7));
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

// 8 samples as words, in a 128-bit register.
template <class T>
VP_CONVERT_INLINE __m128i Load8(const T* p) {
  return sizeof(T) == 1 ? _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)))
                        : _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The chroma part of the sum, coef1 * U + coef2 * V + bias, of one channel
// for 16 pixels, as dwords in the order the luma words unpack to: `lo` for
// pixels [0-3 | 8-11], `hi` for [4-7 | 12-15].
struct ChromaTerms {
  __m256i lo[3], hi[3];
};

// 8 chroma samples, each for a pixel pair: the sums of samples [0-3 | 4-7]
// doubled within each lane.
template <class T>
VP_CONVERT_INLINE ChromaTerms Chroma420(const Constants& k, const T* u, const T* v) {
  const __m128i cb = Load8(u), cr = Load8(v);
  const __m256i uv = _mm256_set_m128i(_mm_unpackhi_epi16(cb, cr), _mm_unpacklo_epi16(cb, cr));
  ChromaTerms t;
  for (int c = 0; c < 3; ++c) {
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(uv, k.uv[c]), k.bias[c]);
    t.lo[c] = _mm256_shuffle_epi32(sum, 0x50);  // samples 0 0 1 1 | 4 4 5 5
    t.hi[c] = _mm256_shuffle_epi32(sum, 0xFA);  // samples 2 2 3 3 | 6 6 7 7
  }
  return t;
}

// 16 chroma samples, one per pixel.
template <class T>
VP_CONVERT_INLINE ChromaTerms Chroma444(const Constants& k, const T* u, const T* v) {
  const __m256i cb = Load16(u), cr = Load16(v);
  const __m256i lo = _mm256_unpacklo_epi16(cb, cr), hi = _mm256_unpackhi_epi16(cb, cr);
  ChromaTerms t;
  for (int c = 0; c < 3; ++c) {
    t.lo[c] = _mm256_add_epi32(_mm256_madd_epi16(lo, k.uv[c]), k.bias[c]);
    t.hi[c] = _mm256_add_epi32(_mm256_madd_epi16(hi, k.uv[c]), k.bias[c]);
  }
  return t;
}

// One channel of 16 pixels as words in pixel order, from the luma part of
// its sums (`lumaLo`, `lumaHi`) and its chroma terms.
VP_CONVERT_INLINE __m256i Channel(const Constants& k, __m256i lumaLo, __m256i lumaHi, __m256i chromaLo,
                                  __m256i chromaHi) {
  const __m256i lo = _mm256_sra_epi32(_mm256_add_epi32(lumaLo, chromaLo), k.shift);
  const __m256i hi = _mm256_sra_epi32(_mm256_add_epi32(lumaHi, chromaHi), k.shift);
  return _mm256_packs_epi32(lo, hi);  // lanes keep [0-3, 4-7 | 8-11, 12-15]
}

// 16 pixels of one row: 64 bytes B, G, R, A. With kSameLuma (every YCbCr
// and YCgCo matrix: one luma coefficient for all three channels) the luma
// part is made once for the three.
template <class T, bool kSameLuma>
VP_CONVERT_INLINE void Emit(const Constants& k, const ChromaTerms& t, __m256i dither, const T* y,
                            const uint8_t* a, uint8_t* dst) {
  const __m256i luma = Load16(y);
  const __m256i ytLo = _mm256_unpacklo_epi16(luma, dither), ytHi = _mm256_unpackhi_epi16(luma, dither);
  __m256i channel[3];
  for (int c = 0; c < 3; ++c) {
    const int f = kSameLuma ? 0 : c;
    const __m256i lumaLo = _mm256_madd_epi16(ytLo, k.yt[f]), lumaHi = _mm256_madd_epi16(ytHi, k.yt[f]);
    channel[c] = Channel(k, lumaLo, lumaHi, t.lo[c], t.hi[c]);
  }
  const __m256i alpha = a ? Load16(a) : _mm256_set1_epi16(kOpaque);
  const __m256i br = _mm256_packus_epi16(channel[0], channel[2]);
  const __m256i ga = _mm256_packus_epi16(channel[1], alpha);
  const __m256i bg = _mm256_unpacklo_epi8(br, ga);
  const __m256i ra = _mm256_unpackhi_epi8(br, ga);
  const __m256i first = _mm256_unpacklo_epi16(bg, ra);   // pixels [0-3 | 8-11]
  const __m256i second = _mm256_unpackhi_epi16(bg, ra);  // pixels [4-7 | 12-15]
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(first, second, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_permute2x128_si256(first, second, 0x31));
}

// The step at x of one row; a step the alpha plane covers only in part reads
// its alpha from a copy padded with opaque bytes.
template <class T, bool kSameLuma>
VP_CONVERT_INLINE void EmitRow(const Constants& k, const ChromaTerms& t, __m256i dither, const T* y,
                               const uint8_t* a, int alphaWidth, uint8_t* dst, int x) {
  const int covered = alphaWidth - x;
  if (covered >= 16) {
    Emit<T, kSameLuma>(k, t, dither, y + x, a + x, dst + 4 * x);
  } else if (covered <= 0) {
    Emit<T, kSameLuma>(k, t, dither, y + x, nullptr, dst + 4 * x);
  } else {
    uint8_t edge[16];
    std::memset(edge, kOpaque, sizeof(edge));
    std::memcpy(edge, a + x, size_t(covered));
    Emit<T, kSameLuma>(k, t, dither, y + x, edge, dst + 4 * x);
  }
}

// Both rows of a pair share each step's chroma terms.
template <class T, int kShiftX, bool kSameLuma>
void MatrixRows(const ConvertRows& rows, const Constants& k) {
  const int end = rows.width - rows.width % 16;
  const T* u = reinterpret_cast<const T*>(rows.u);
  const T* v = reinterpret_cast<const T*>(rows.v);
  const T* y0 = reinterpret_cast<const T*>(rows.y[0]);
  const T* y1 = reinterpret_cast<const T*>(rows.y[1]);
  const __m256i dither0 = k.ditherWords[rows.row[0] & 7];
  const __m256i dither1 = k.ditherWords[rows.row[1] & 7];
  const bool pair = rows.rowCount == 2;
  for (int x = 0; x < end; x += 16) {
    const ChromaTerms t = kShiftX ? Chroma420(k, u + x / 2, v + x / 2) : Chroma444(k, u + x, v + x);
    EmitRow<T, kSameLuma>(k, t, dither0, y0, rows.a[0], rows.alphaWidth[0], rows.dst[0], x);
    if (pair) EmitRow<T, kSameLuma>(k, t, dither1, y1, rows.a[1], rows.alphaWidth[1], rows.dst[1], x);
  }
  for (int i = 0; i < rows.rowCount; ++i) ConvertSpanMatrix<T, kShiftX>(rows, i, end);
}

template <class T, int kShiftX>
void MatrixRows(const ConvertRows& rows) {
  const YuvMatrix& m = rows.conversion->matrix;
  Constants k;
  Prepare(m, &k);
  const bool sameLuma = m.coef[0][0] == m.coef[1][0] && m.coef[1][0] == m.coef[2][0];
  sameLuma ? MatrixRows<T, kShiftX, true>(rows, k) : MatrixRows<T, kShiftX, false>(rows, k);
}

}  // namespace

void convert_matrix8_444_avx2(const ConvertRows& rows) { MatrixRows<uint8_t, 0>(rows); }
void convert_matrix8_420_avx2(const ConvertRows& rows) { MatrixRows<uint8_t, 1>(rows); }
void convert_matrix16_444_avx2(const ConvertRows& rows) { MatrixRows<uint16_t, 0>(rows); }
void convert_matrix16_420_avx2(const ConvertRows& rows) { MatrixRows<uint16_t, 1>(rows); }
