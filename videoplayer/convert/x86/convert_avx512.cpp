// AVX-512 (F and BW) kernels, 32 pixels per step; the method is described in
// convert_x86.h. This file alone is compiled with -mavx512f -mavx512bw and
// runs only after the CPU check, so everything in it but the two entry points
// has internal linkage.
//
// Lane order: words stay in pixel order throughout. The byte packs and
// unpacks at the end work inside each 128-bit lane, so the two stores would
// hold pixels [0-3, 8-11, 16-19, 24-27] and [4-7, 12-15, 20-23, 28-31]; one
// two-source quadword permute per store puts them back in memory order. That
// costs two permutes per 32 pixels, where keeping the words in lane order
// from the start would cost one per loaded row of luma, alpha and chroma.
#include <immintrin.h>

#include "videoplayer/convert/x86/convert_rows_x86.h"

namespace {

// 32 bytes widened to words, in order.
VP_CONVERT_INLINE __m512i LoadWords32(const uint8_t* p) {
  return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// A per-lane byte shuffle, the same 16 indices in every lane. (Built from a
// table: GCC 12 warns about the undefined source of its lane broadcast.)
struct LaneIndices {
  alignas(64) char bytes[64];
};
constexpr LaneIndices Lanes(const char (&b)[16]) {
  LaneIndices out{};
  for (int i = 0; i < 64; ++i) out.bytes[i] = b[i % 16];
  return out;
}
VP_CONVERT_INLINE __m512i Load(const LaneIndices& indices) {
  return _mm512_load_si512(indices.bytes);
}

// The chroma sum D (convert_x86.h) of each channel for 16 chroma samples,
// one dword per sample, in order.
struct Sums {
  __m512i b, g, r;
};

VP_CONVERT_INLINE __m512i Factors(int16_t first, int16_t second) {
  return _mm512_set1_epi32(WordPair(first, second));
}

// pmaddwd of `words` with the factor pair, plus `bias`: the exact 32-bit sum.
VP_CONVERT_INLINE __m512i Sum(__m512i words, int16_t first, int16_t second, int32_t bias) {
  const __m512i products = _mm512_madd_epi16(words, Factors(first, second));
  return _mm512_add_epi32(products, _mm512_set1_epi32(bias));
}

// Samples [0, 16) of `u` and `v`.
VP_CONVERT_INLINE Sums ChromaSums(const uint8_t* u, const uint8_t* v) {
  const __m128i uBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
  const __m128i vBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
  const __m256i uvBytes = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_unpacklo_epi8(uBytes, vBytes)), _mm_unpackhi_epi8(uBytes, vBytes),
      1);
  const __m512i uv = _mm512_cvtepu8_epi16(uvBytes);
  const __m512i forBR = _mm512_mullo_epi16(uv, Factors(kCbScaleForB, kCrScaleForR));
  const __m512i forG = _mm512_mullo_epi16(uv, Factors(1, kCrScaleForG));
  return {Sum(forBR, kCbToBScaled, 0, kBiasB), Sum(forG, -kCbToG, -kCrToGScaled, kBiasG),
          Sum(forBR, 0, kCrToRScaled, kBiasR)};
}

// D's low and high words of one channel for 32 pixels, in order.
struct Terms {
  __m512i lo, hi;
};
struct Chroma32 {
  Terms b, g, r;
};

// Sample j's dword covers pixels 2j and 2j + 1 already: each word of the pair
// just takes the same half.
constexpr char kLowWords[16] = {0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13};
constexpr char kHighWords[16] = {2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15};
constexpr LaneIndices kDoubleLow = Lanes(kLowWords);
constexpr LaneIndices kDoubleHigh = Lanes(kHighWords);

VP_CONVERT_INLINE Terms Doubled(__m512i sum) {
  return {_mm512_shuffle_epi8(sum, Load(kDoubleLow)), _mm512_shuffle_epi8(sum, Load(kDoubleHigh))};
}

VP_CONVERT_INLINE Chroma32 Chroma420(const uint8_t* u, const uint8_t* v) {
  const Sums sums = ChromaSums(u, v);
  return {Doubled(sums.b), Doubled(sums.g), Doubled(sums.r)};
}

// Samples 0-15 in `first`, 16-31 in `second`: the low words of all 32
// dwords, then the high words, each gathered in order.
VP_CONVERT_INLINE Terms Joined(__m512i first, __m512i second) {
  alignas(64) static constexpr int16_t kEven[32] = {0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20,
                                                    22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42,
                                                    44, 46, 48, 50, 52, 54, 56, 58, 60, 62};
  const __m512i even = _mm512_load_si512(kEven);
  const __m512i odd = _mm512_add_epi16(even, _mm512_set1_epi16(1));
  return {_mm512_permutex2var_epi16(first, even, second),
          _mm512_permutex2var_epi16(first, odd, second)};
}

VP_CONVERT_INLINE Chroma32 Chroma444(const uint8_t* u, const uint8_t* v) {
  const Sums first = ChromaSums(u, v);
  const Sums second = ChromaSums(u + 16, v + 16);
  return {Joined(first.b, second.b), Joined(first.g, second.g), Joined(first.r, second.r)};
}

// One channel of 32 pixels as words: aY + hi + carry(bY + lo + 1), the carry
// being the top bit of pavgw's result.
VP_CONVERT_INLINE __m512i Channel(__m512i whole, __m512i frac, const Terms& terms) {
  const __m512i carry = _mm512_srli_epi16(_mm512_avg_epu16(frac, terms.lo), 15);
  return _mm512_add_epi16(_mm512_add_epi16(whole, terms.hi), carry);
}

// 32 pixels of one row: 128 bytes B, G, R, A.
template <bool kAlpha>
VP_CONVERT_INLINE void Emit32(const uint8_t* y, const uint8_t* a, uint8_t* dst,
                              const Chroma32& c) {
  const __m512i luma = LoadWords32(y);
  const __m512i scaleLow = _mm512_set1_epi16(kLumaScaleLow);
  const __m512i whole = _mm512_add_epi16(luma, _mm512_mulhi_epu16(luma, scaleLow));
  const __m512i frac = _mm512_mullo_epi16(luma, scaleLow);
  const __m512i alpha = kAlpha ? LoadWords32(a) : _mm512_set1_epi16(kOpaque);
  // The unsigned saturating packs are the clamp to 0..255.
  const __m512i br = _mm512_packus_epi16(Channel(whole, frac, c.b), Channel(whole, frac, c.r));
  const __m512i ga = _mm512_packus_epi16(Channel(whole, frac, c.g), alpha);
  const __m512i bg = _mm512_unpacklo_epi8(br, ga);
  const __m512i ra = _mm512_unpackhi_epi8(br, ga);
  const __m512i first = _mm512_unpacklo_epi16(bg, ra);   // lane k: pixels 8k .. 8k+3
  const __m512i second = _mm512_unpackhi_epi16(bg, ra);  // lane k: pixels 8k+4 .. 8k+7
  const __m512i toLow = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
  const __m512i toHigh = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  _mm512_storeu_si512(dst, _mm512_permutex2var_epi64(first, toLow, second));
  _mm512_storeu_si512(dst + 64, _mm512_permutex2var_epi64(first, toHigh, second));
}

using Avx512Step = KernelStep<32, Chroma32, Chroma420, Chroma444, Emit32<false>, Emit32<true>>;

}  // namespace

void convert_rows_444_avx512(const ConvertRows& rows) { ConvertRowsSimd<Avx512Step, 0>(rows); }
void convert_rows_420_avx512(const ConvertRows& rows) { ConvertRowsSimd<Avx512Step, 1>(rows); }
