// AVX2 kernels, 16 pixels per step; the method is described in convert_x86.h.
// This file alone is compiled with -mavx2 and runs only after the CPU check,
// so everything in it but the two entry points has internal linkage.
//
// Lane order: AVX2 packs and unpacks work inside each 128-bit half, so pixel
// words are held as [0-3, 8-11 | 4-7, 12-15]; the in-lane packs at the end
// then put the BGRA bytes out in memory order.
#include <immintrin.h>

#include "videoplayer/convert/x86/convert_rows_x86.h"

namespace {

// Same bytes in both halves: a per-lane byte shuffle.
VP_CONVERT_INLINE __m256i LaneShuffle(char b0, char b1, char b2, char b3, char b4, char b5,
                                      char b6, char b7, char b8, char b9, char b10, char b11,
                                      char b12, char b13, char b14, char b15) {
  return _mm256_setr_epi8(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, b0,
                          b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15);
}

// 16 bytes as words in lane order: both halves get the 16 bytes, and each
// picks and widens its own two groups of 4 (one load and one shuffle).
VP_CONVERT_INLINE __m256i LoadWords16(const uint8_t* p) {
  constexpr char z = -128;  // a shuffle index with the top bit set gives a zero byte
  const __m256i widen = _mm256_setr_epi8(0, z, 1, z, 2, z, 3, z, 8, z, 9, z, 10, z, 11, z,  //
                                         4, z, 5, z, 6, z, 7, z, 12, z, 13, z, 14, z, 15, z);
  const __m256i bytes =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_shuffle_epi8(bytes, widen);
}

// The chroma sum D (convert_x86.h) of each channel for 8 chroma samples,
// one dword per sample.
struct Sums {
  __m256i b, g, r;
};

// A factor pair for pmaddwd, in every dword.
VP_CONVERT_INLINE __m256i Factors(int16_t first, int16_t second) {
  return _mm256_set1_epi32(WordPair(first, second));
}

// pmaddwd of `words` with the factor pair, plus `bias`: the exact 32-bit sum.
VP_CONVERT_INLINE __m256i Sum(__m256i words, int16_t first, int16_t second, int32_t bias) {
  const __m256i products = _mm256_madd_epi16(words, Factors(first, second));
  return _mm256_add_epi32(products, _mm256_set1_epi32(bias));
}

// `uv` holds the words U V of each sample.
VP_CONVERT_INLINE Sums ChromaSums(__m256i uv) {
  const __m256i forBR = _mm256_mullo_epi16(uv, Factors(kCbScaleForB, kCrScaleForR));
  const __m256i forG = _mm256_mullo_epi16(uv, Factors(1, kCrScaleForG));
  return {Sum(forBR, kCbToBScaled, 0, kBiasB), Sum(forG, -kCbToG, -kCrToGScaled, kBiasG),
          Sum(forBR, 0, kCrToRScaled, kBiasR)};
}

// D's low and high words of one channel for 16 pixels in lane order.
struct Terms {
  __m256i lo, hi;
};
struct Chroma16 {
  Terms b, g, r;
};

// Each sample's words doubled for the pixel pair that shares it.
VP_CONVERT_INLINE Terms Doubled(__m256i sum) {
  const __m256i doubleLow = LaneShuffle(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
  const __m256i doubleHigh = LaneShuffle(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
  return {_mm256_shuffle_epi8(sum, doubleLow), _mm256_shuffle_epi8(sum, doubleHigh)};
}

// 8 chroma samples, each shared by a pixel pair. Interleaved U V bytes in
// pairs of samples 0 2 1 3 give samples [0 1 4 5 | 2 3 6 7], which cover
// pixels [0-3, 8-11 | 4-7, 12-15] once each sample is doubled.
VP_CONVERT_INLINE Chroma16 Chroma420(const uint8_t* u, const uint8_t* v) {
  const __m128i uvBytes = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)),
                                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)));
  const Sums sums = ChromaSums(_mm256_cvtepu8_epi16(_mm_shuffle_epi32(uvBytes, 0xD8)));
  return {Doubled(sums.b), Doubled(sums.g), Doubled(sums.r)};
}

// Samples 0-7 in `first`, 8-15 in `second`. Each half of a sum holds 4
// samples; gathering low words to its first 8 bytes and high words to its
// last 8, then joining the two sums by quadwords, gives the lane order.
VP_CONVERT_INLINE Terms Joined(__m256i first, __m256i second) {
  const __m256i gather = LaneShuffle(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  const __m256i a = _mm256_shuffle_epi8(first, gather);
  const __m256i b = _mm256_shuffle_epi8(second, gather);
  return {_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b)};
}

// 16 chroma samples, one per pixel.
VP_CONVERT_INLINE Chroma16 Chroma444(const uint8_t* u, const uint8_t* v) {
  const __m128i uBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
  const __m128i vBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
  const Sums first = ChromaSums(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(uBytes, vBytes)));
  const Sums second = ChromaSums(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(uBytes, vBytes)));
  return {Joined(first.b, second.b), Joined(first.g, second.g), Joined(first.r, second.r)};
}

// One channel of 16 pixels as words: aY + hi + carry(bY + lo + 1). The
// carry is the top bit of pavgw's result; a signed compare turns it into a
// mask of -1, which is subtracted. (A shift by 15 would do too, but on the
// Zen 3 we measured it shares its ports with the shuffles and ran slower.)
VP_CONVERT_INLINE __m256i Channel(__m256i whole, __m256i frac, const Terms& terms) {
  const __m256i carryMask =
      _mm256_cmpgt_epi16(_mm256_setzero_si256(), _mm256_avg_epu16(frac, terms.lo));
  return _mm256_sub_epi16(_mm256_add_epi16(whole, terms.hi), carryMask);
}

// 16 pixels of one row: 64 bytes B, G, R, A.
template <bool kAlpha>
VP_CONVERT_INLINE void Emit16(const uint8_t* y, const uint8_t* a, uint8_t* dst,
                              const Chroma16& c) {
  const __m256i luma = LoadWords16(y);
  const __m256i scaleLow = _mm256_set1_epi16(kLumaScaleLow);
  const __m256i whole = _mm256_add_epi16(luma, _mm256_mulhi_epu16(luma, scaleLow));
  const __m256i frac = _mm256_mullo_epi16(luma, scaleLow);
  const __m256i alpha = kAlpha ? LoadWords16(a) : _mm256_set1_epi16(kOpaque);
  // The unsigned saturating packs are the clamp to 0..255.
  const __m256i br = _mm256_packus_epi16(Channel(whole, frac, c.b), Channel(whole, frac, c.r));
  const __m256i ga = _mm256_packus_epi16(Channel(whole, frac, c.g), alpha);
  const __m256i bg = _mm256_unpacklo_epi8(br, ga);
  const __m256i ra = _mm256_unpackhi_epi8(br, ga);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_unpacklo_epi16(bg, ra));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_unpackhi_epi16(bg, ra));
}

using Avx2Step = KernelStep<16, Chroma16, Chroma420, Chroma444, Emit16<false>, Emit16<true>>;

}  // namespace

void convert_rows_444_avx2(const ConvertRows& rows) { ConvertRowsSimd<Avx2Step, 0>(rows); }
void convert_rows_420_avx2(const ConvertRows& rows) { ConvertRowsSimd<Avx2Step, 1>(rows); }
