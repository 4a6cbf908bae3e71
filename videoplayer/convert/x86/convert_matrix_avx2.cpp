// AVX2 kernels of the word matrix (colour.h, YuvWordMatrix) on 8-bit and
// 16-bit samples, 16 pixels per step. Compiled with -mavx2 and run only
// after the CPU check; everything but the entry points has internal linkage.
//
// The method is the reference's word by word: pmulhrsw is M, paddw the
// wrapping sums, paddsw the last one, psraw and packuswb the shift and the
// clamp, so every byte equals the reference's. The chroma terms of a step
// are made once for both rows of a 4:2:0 pair; YCbCr matrices leave out
// the two products whose factor is zero (Cr in blue, Cb in red), which
// M maps to zero anyway.
//
// Lane order: packs and unpacks work inside each 128-bit half, so every
// word vector holds pixels [0-3, 8-11 | 4-7, 12-15]; the in-lane packs at
// the end then put the BGRA bytes out in memory order. Loads put the
// samples there with one shuffle (bytes) or one quadword permute (words).
#include <immintrin.h>

#include <cstring>

#include "videoplayer/convert/convert_pixel.h"
#include "videoplayer/convert/x86/convert_x86.h"

namespace {

struct Constants {
  __m256i luma[3], cb[3], cr[3], bias[3];
  __m256i half;             // 2^(n-1) in every word, for 16-bit chroma
  __m128i lumaShift, chromaShift;
  __m256i dither[2];        // the two rows' thresholds, in lane order
};

constexpr char z = -128;  // a shuffle index with the top bit set gives a zero byte

// Same 16 indices in both halves: a per-lane byte shuffle.
VP_CONVERT_INLINE __m256i Lanes(char b0, char b1, char b2, char b3, char b4, char b5, char b6, char b7,
                                char b8, char b9, char b10, char b11, char b12, char b13, char b14, char b15,
                                char c0, char c1, char c2, char c3, char c4, char c5, char c6, char c7,
                                char c8, char c9, char c10, char c11, char c12, char c13, char c14, char c15) {
  return _mm256_setr_epi8(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, c0, c1, c2,
                          c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15);
}

// 16 luma samples as Yw in lane order.
VP_CONVERT_INLINE __m256i LumaWords(const Constants& k, const uint8_t* p) {
  // Each byte to the high byte of its word (Y << 8), then one shift right.
  const __m256i order = Lanes(z, 0, z, 1, z, 2, z, 3, z, 8, z, 9, z, 10, z, 11,  //
                              z, 4, z, 5, z, 6, z, 7, z, 12, z, 13, z, 14, z, 15);
  const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  (void)k;
  return _mm256_srli_epi16(_mm256_shuffle_epi8(bytes, order), 1);
}
VP_CONVERT_INLINE __m256i LumaWords(const Constants& k, const uint16_t* p) {
  const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_sll_epi16(_mm256_permute4x64_epi64(words, 0xD8), k.lumaShift);
}

// 16 chroma samples, one per pixel, as Uw (or Vw) in lane order.
VP_CONVERT_INLINE __m256i ChromaWords444(const Constants& k, const uint8_t* p) {
  // U ^ 0x80 is U - 128 as a signed byte; in the high byte, (U - 128) << 8.
  const __m256i order = Lanes(z, 0, z, 1, z, 2, z, 3, z, 8, z, 9, z, 10, z, 11,  //
                              z, 4, z, 5, z, 6, z, 7, z, 12, z, 13, z, 14, z, 15);
  const __m128i bytes = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(-128));
  (void)k;
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(bytes), order);
}
VP_CONVERT_INLINE __m256i ChromaWords444(const Constants& k, const uint16_t* p) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 0xD8);
  return _mm256_sll_epi16(_mm256_sub_epi16(words, k.half), k.chromaShift);
}

// 8 chroma samples, each for a pixel pair: samples [0 0 1 1 4 4 5 5 |
// 2 2 3 3 6 6 7 7] cover the pixels' lane order.
VP_CONVERT_INLINE __m256i ChromaWords420(const Constants& k, const uint8_t* p) {
  const __m256i order = Lanes(z, 0, z, 0, z, 1, z, 1, z, 4, z, 4, z, 5, z, 5,  //
                              z, 2, z, 2, z, 3, z, 3, z, 6, z, 6, z, 7, z, 7);
  const __m128i bytes = _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(-128));
  (void)k;
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(bytes), order);
}
VP_CONVERT_INLINE __m256i ChromaWords420(const Constants& k, const uint16_t* p) {
  const __m256i order = Lanes(0, 1, 0, 1, 2, 3, 2, 3, 8, 9, 8, 9, 10, 11, 10, 11,  //
                              4, 5, 4, 5, 6, 7, 6, 7, 12, 13, 12, 13, 14, 15, 14, 15);
  const __m256i words = _mm256_shuffle_epi8(
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), order);
  return _mm256_sll_epi16(_mm256_sub_epi16(words, k.half), k.chromaShift);
}

// The chroma term of each channel B, G, R for one step.
struct ChromaTerms {
  __m256i c[3];
};

template <bool kSparse>
VP_CONVERT_INLINE ChromaTerms Chroma(const Constants& k, __m256i u, __m256i v) {
  ChromaTerms t;
  for (int c = 0; c < 3; ++c) {
    __m256i sum;
    if (kSparse && c == 0) {
      sum = _mm256_mulhrs_epi16(u, k.cb[0]);
    } else if (kSparse && c == 2) {
      sum = _mm256_mulhrs_epi16(v, k.cr[2]);
    } else {
      sum = _mm256_add_epi16(_mm256_mulhrs_epi16(u, k.cb[c]), _mm256_mulhrs_epi16(v, k.cr[c]));
    }
    t.c[c] = _mm256_add_epi16(sum, k.bias[c]);
  }
  return t;
}

// 16 pixels of one row: 64 bytes B, G, R, A. `alpha` is null for opaque.
template <class T, bool kSameLuma>
VP_CONVERT_INLINE void Emit(const Constants& k, const ChromaTerms& t, __m256i dither, const T* y,
                            const uint8_t* alpha, uint8_t* dst) {
  const __m256i yw = LumaWords(k, y);
  __m256i channel[3];
  const __m256i shared = _mm256_add_epi16(_mm256_mulhrs_epi16(yw, k.luma[0]), dither);
  for (int c = 0; c < 3; ++c) {
    const __m256i luma = kSameLuma || c == 0 ? shared : _mm256_add_epi16(_mm256_mulhrs_epi16(yw, k.luma[c]), dither);
    channel[c] = _mm256_srai_epi16(_mm256_adds_epi16(luma, t.c[c]), 6);
  }
  __m256i a = _mm256_set1_epi16(kOpaque);
  if (alpha) {
    const __m256i order = Lanes(0, z, 1, z, 2, z, 3, z, 8, z, 9, z, 10, z, 11, z,  //
                                4, z, 5, z, 6, z, 7, z, 12, z, 13, z, 14, z, 15, z);
    a = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha))),
                            order);
  }
  // The unsigned saturating packs are the clamp to 0..255.
  const __m256i br = _mm256_packus_epi16(channel[0], channel[2]);
  const __m256i ga = _mm256_packus_epi16(channel[1], a);
  const __m256i bg = _mm256_unpacklo_epi8(br, ga);
  const __m256i ra = _mm256_unpackhi_epi8(br, ga);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_unpacklo_epi16(bg, ra));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_unpackhi_epi16(bg, ra));
}

// The step at x of one row; a step the alpha plane covers only in part reads
// its alpha from a copy padded with opaque bytes.
template <class T, bool kSameLuma>
VP_CONVERT_INLINE void EmitRow(const Constants& k, const ChromaTerms& t, __m256i dither, const T* y,
                               const uint8_t* a, int alphaWidth, uint8_t* dst, int x) {
  const int covered = alphaWidth - x;
  if (covered <= 0) {
    Emit<T, kSameLuma>(k, t, dither, y + x, nullptr, dst + 4 * x);
  } else if (covered >= 16) {
    Emit<T, kSameLuma>(k, t, dither, y + x, a + x, dst + 4 * x);
  } else {
    uint8_t edge[16];
    std::memset(edge, kOpaque, sizeof(edge));
    std::memcpy(edge, a + x, size_t(covered));
    Emit<T, kSameLuma>(k, t, dither, y + x, edge, dst + 4 * x);
  }
}

// Both rows of a pair share each step's chroma terms.
template <class T, int kShiftX, bool kSameLuma, bool kSparse>
void MatrixRows(const ConvertRows& rows, const Constants& k) {
  const int end = rows.width - rows.width % 16;
  const T* u = reinterpret_cast<const T*>(rows.u);
  const T* v = reinterpret_cast<const T*>(rows.v);
  const T* y0 = reinterpret_cast<const T*>(rows.y[0]);
  const T* y1 = reinterpret_cast<const T*>(rows.y[1]);
  const bool pair = rows.rowCount == 2;
  for (int x = 0; x < end; x += 16) {
    const ChromaTerms t =
        kShiftX ? Chroma<kSparse>(k, ChromaWords420(k, u + x / 2), ChromaWords420(k, v + x / 2))
                : Chroma<kSparse>(k, ChromaWords444(k, u + x), ChromaWords444(k, v + x));
    EmitRow<T, kSameLuma>(k, t, k.dither[0], y0, rows.a[0], rows.alphaWidth[0], rows.dst[0], x);
    if (pair) EmitRow<T, kSameLuma>(k, t, k.dither[1], y1, rows.a[1], rows.alphaWidth[1], rows.dst[1], x);
  }
  for (int i = 0; i < rows.rowCount; ++i) ConvertSpanMatrix<T, kShiftX>(rows, i, end);
}

template <class T, int kShiftX>
void MatrixRows(const ConvertRows& rows) {
  const YuvWordMatrix& m = rows.conversion->words;
  Constants k;
  for (int c = 0; c < 3; ++c) {
    k.luma[c] = _mm256_set1_epi16(m.luma[c]);
    k.cb[c] = _mm256_set1_epi16(m.cb[c]);
    k.cr[c] = _mm256_set1_epi16(m.cr[c]);
    k.bias[c] = _mm256_set1_epi16(m.bias[c]);
  }
  k.half = _mm256_set1_epi16(int16_t(1 << (m.bitDepth - 1)));
  k.lumaShift = _mm_cvtsi32_si128(15 - m.bitDepth);
  k.chromaShift = _mm_cvtsi32_si128(16 - m.bitDepth);
  for (int i = 0; i < 2; ++i) {
    // Lane order: columns 0-3 twice, then 4-7 twice.
    const int16_t* d = m.dither[rows.row[i] & 7];
    k.dither[i] = _mm256_setr_epi16(d[0], d[1], d[2], d[3], d[0], d[1], d[2], d[3],  //
                                    d[4], d[5], d[6], d[7], d[4], d[5], d[6], d[7]);
  }
  const bool sameLuma = m.luma[0] == m.luma[1] && m.luma[1] == m.luma[2];
  const bool sparse = m.cr[0] == 0 && m.cb[2] == 0;
  if (sameLuma) {
    sparse ? MatrixRows<T, kShiftX, true, true>(rows, k) : MatrixRows<T, kShiftX, true, false>(rows, k);
  } else {
    sparse ? MatrixRows<T, kShiftX, false, true>(rows, k) : MatrixRows<T, kShiftX, false, false>(rows, k);
  }
}

}  // namespace

void convert_matrix8_444_avx2(const ConvertRows& rows) { MatrixRows<uint8_t, 0>(rows); }
void convert_matrix8_420_avx2(const ConvertRows& rows) { MatrixRows<uint8_t, 1>(rows); }
void convert_matrix16_444_avx2(const ConvertRows& rows) { MatrixRows<uint16_t, 0>(rows); }
void convert_matrix16_420_avx2(const ConvertRows& rows) { MatrixRows<uint16_t, 1>(rows); }
