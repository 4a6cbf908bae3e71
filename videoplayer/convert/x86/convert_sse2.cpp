// SSE2 kernels, 8 pixels per step; the method is described in convert_x86.h.
// Pixels past the last whole step go through the scalar formula.
#include <emmintrin.h>

#include "videoplayer/convert/x86/convert_rows_x86.h"

namespace {

VP_CONVERT_INLINE __m128i Load4(const uint8_t* p) {
  int32_t word;
  std::memcpy(&word, p, sizeof(word));
  return _mm_cvtsi32_si128(word);
}

VP_CONVERT_INLINE __m128i LoadWords8(const uint8_t* p) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}

// The chroma sum D (convert_x86.h) of each channel for 4 chroma samples,
// one dword per sample.
struct Sums {
  __m128i b, g, r;
};

// A factor pair for pmaddwd, in every dword.
VP_CONVERT_INLINE __m128i Factors(int16_t first, int16_t second) {
  return _mm_set1_epi32(WordPair(first, second));
}

// pmaddwd of `words` with the factor pair, plus `bias`: the exact 32-bit sum.
VP_CONVERT_INLINE __m128i Sum(__m128i words, int16_t first, int16_t second, int32_t bias) {
  const __m128i products = _mm_madd_epi16(words, Factors(first, second));
  return _mm_add_epi32(products, _mm_set1_epi32(bias));
}

// `uv` holds the words U V of each sample.
VP_CONVERT_INLINE Sums ChromaSums(__m128i uv) {
  const __m128i forBR = _mm_mullo_epi16(uv, Factors(kCbScaleForB, kCrScaleForR));
  const __m128i forG = _mm_mullo_epi16(uv, Factors(1, kCrScaleForG));
  return {Sum(forBR, kCbToBScaled, 0, kBiasB), Sum(forG, -kCbToG, -kCrToGScaled, kBiasG),
          Sum(forBR, 0, kCrToRScaled, kBiasR)};
}

// D's low and high words of one channel for 8 pixels.
struct Terms {
  __m128i lo, hi;
};
struct Chroma8 {
  Terms b, g, r;
};

// Each sample's words doubled for the pixel pair that shares it.
VP_CONVERT_INLINE Terms Doubled(__m128i sum) {
  return {_mm_shufflehi_epi16(_mm_shufflelo_epi16(sum, 0xA0), 0xA0),   // words 0 0 2 2
          _mm_shufflehi_epi16(_mm_shufflelo_epi16(sum, 0xF5), 0xF5)};  // words 1 1 3 3
}

// 4 chroma samples, each shared by a pixel pair.
VP_CONVERT_INLINE Chroma8 Chroma420(const uint8_t* u, const uint8_t* v) {
  const __m128i uvBytes = _mm_unpacklo_epi8(Load4(u), Load4(v));
  const Sums sums = ChromaSums(_mm_unpacklo_epi8(uvBytes, _mm_setzero_si128()));
  return {Doubled(sums.b), Doubled(sums.g), Doubled(sums.r)};
}

// Samples 0-3 in `first`, 4-7 in `second`. Sign-extending the low word
// first lets the saturating pack keep it.
VP_CONVERT_INLINE Terms Joined(__m128i first, __m128i second) {
  return {_mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(first, 16), 16),
                          _mm_srai_epi32(_mm_slli_epi32(second, 16), 16)),
          _mm_packs_epi32(_mm_srai_epi32(first, 16), _mm_srai_epi32(second, 16))};
}

// 8 chroma samples, one per pixel.
VP_CONVERT_INLINE Chroma8 Chroma444(const uint8_t* u, const uint8_t* v) {
  const __m128i u16 = LoadWords8(u);
  const __m128i v16 = LoadWords8(v);
  const Sums first = ChromaSums(_mm_unpacklo_epi16(u16, v16));
  const Sums second = ChromaSums(_mm_unpackhi_epi16(u16, v16));
  return {Joined(first.b, second.b), Joined(first.g, second.g), Joined(first.r, second.r)};
}

// One channel of 8 pixels as words: aY + hi + carry(bY + lo + 1). The
// carry is the top bit of pavgw's result; a signed compare turns it into a
// mask of -1, which is subtracted.
VP_CONVERT_INLINE __m128i Channel(__m128i whole, __m128i frac, const Terms& terms) {
  const __m128i carryMask = _mm_cmpgt_epi16(_mm_setzero_si128(), _mm_avg_epu16(frac, terms.lo));
  return _mm_sub_epi16(_mm_add_epi16(whole, terms.hi), carryMask);
}

// 8 pixels of one row: 32 bytes B, G, R, A.
template <bool kAlpha>
VP_CONVERT_INLINE void Emit8(const uint8_t* y, const uint8_t* a, uint8_t* dst, const Chroma8& c) {
  const __m128i luma = LoadWords8(y);
  const __m128i scaleLow = _mm_set1_epi16(kLumaScaleLow);
  const __m128i whole = _mm_add_epi16(luma, _mm_mulhi_epu16(luma, scaleLow));
  const __m128i frac = _mm_mullo_epi16(luma, scaleLow);
  const __m128i alpha = kAlpha ? LoadWords8(a) : _mm_set1_epi16(kOpaque);
  // The unsigned saturating packs are the clamp to 0..255.
  const __m128i br = _mm_packus_epi16(Channel(whole, frac, c.b), Channel(whole, frac, c.r));
  const __m128i ga = _mm_packus_epi16(Channel(whole, frac, c.g), alpha);
  const __m128i bg = _mm_unpacklo_epi8(br, ga);
  const __m128i ra = _mm_unpackhi_epi8(br, ga);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(bg, ra));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi16(bg, ra));
}

using Sse2Step = KernelStep<8, Chroma8, Chroma420, Chroma444, Emit8<false>, Emit8<true>>;

}  // namespace

void convert_rows_444_sse2(const ConvertRows& rows) { ConvertRowsSimd<Sse2Step, 0>(rows); }
void convert_rows_420_sse2(const ConvertRows& rows) { ConvertRowsSimd<Sse2Step, 1>(rows); }
