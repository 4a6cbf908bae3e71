// What the SSE2, AVX2 and AVX-512 kernels share: their entry points and the
// rearranged constants that let 16-bit lanes give the exact 32-bit result.
//
// The method. For one channel the formula is
//   out = clamp((76283 * Y + D) >> 16)
// where D gathers the chroma products with every offset and the rounding
// (76283 * (Y - 16) = 76283 * Y - 76283 * 16). Split both terms into 16-bit
// halves:
//   76283 * Y = 65536 * aY + bY   aY = Y + ((10747 * Y) >> 16), bY = low word
//   D         = 65536 * hi + lo   the two words of the 32-bit chroma sum
// then (76283 * Y + D) >> 16 = aY + hi + carry(bY + lo), exactly. The
// chroma sum is made once per chroma sample in 32-bit lanes (pmaddwd); per
// pixel only 16-bit work remains. pavgw gives (bY + lo + 1) >> 1, whose top
// bit is the carry out of bY + lo + 1, so D carries a rounding of 32767 and
// pavgw adds the last 1.
#pragma once

#include <cstdint>

#include "videoplayer/convert/convert.h"
#include "videoplayer/convert/convert_pixel.h"

// 76283 = 65536 + 10747: the whole part of the luma scale is Y itself.
constexpr int16_t kLumaScaleLow = kLumaScale - 65536;

// pmaddwd takes signed 16-bit factors. The chroma words are scaled first so
// that every coefficient fits: 132251 = 7 x 18893, 104595 = 5 x 20919 and
// 53280 = 2 x 26640. Blue and red read the words (7U, 5V), green (U, 2V).
constexpr int16_t kCbScaleForB = 7;
constexpr int16_t kCrScaleForR = 5;
constexpr int16_t kCrScaleForG = 2;
constexpr int16_t kCbToBScaled = kCbToB / kCbScaleForB;
constexpr int16_t kCrToRScaled = kCrToR / kCrScaleForR;
constexpr int16_t kCrToGScaled = kCrToG / kCrScaleForG;
static_assert(kCbToBScaled * kCbScaleForB == kCbToB, "7 must divide the Cb to B factor");
static_assert(kCrToRScaled * kCrScaleForR == kCrToR, "5 must divide the Cr to R factor");
static_assert(kCrToGScaled * kCrScaleForG == kCrToG, "2 must divide the Cr to G factor");
static_assert(kCbToG <= 32767, "Cb to G must fit a signed word");

// A dword holding two signed words, `first` in the low half: the factor
// pairs of pmaddwd.
static constexpr int32_t WordPair(int16_t first, int16_t second) {
  return static_cast<int32_t>(static_cast<uint16_t>(first) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(second)) << 16));
}

// D's constant part per channel: the luma offset, the chroma offsets of raw
// (unsigned) U and V, and the rounding less the 1 that pavgw adds.
constexpr int32_t kBiasCommon = kRound - 1 - kLumaScale * kLumaOffset;
constexpr int32_t kBiasB = kBiasCommon - kCbToB * kChromaOffset;
constexpr int32_t kBiasG = kBiasCommon + (kCbToG + kCrToG) * kChromaOffset;
constexpr int32_t kBiasR = kBiasCommon - kCrToR * kChromaOffset;

// The kernels' helpers are small and called from one loop; inlining them
// keeps the chroma terms in registers across both rows of a step.
#if defined(_MSC_VER)
#define VP_CONVERT_INLINE __forceinline
#else
#define VP_CONVERT_INLINE inline __attribute__((always_inline))
#endif

void convert_rows_444_sse2(const ConvertRows& rows);
void convert_rows_420_sse2(const ConvertRows& rows);
void convert_rows_444_avx2(const ConvertRows& rows);
void convert_rows_420_avx2(const ConvertRows& rows);
void convert_rows_444_avx512(const ConvertRows& rows);
void convert_rows_420_avx512(const ConvertRows& rows);
// The integer matrix on 8-bit and 16-bit samples (convert_matrix_avx2.cpp).
void convert_matrix8_444_avx2(const ConvertRows& rows);
void convert_matrix8_420_avx2(const ConvertRows& rows);
void convert_matrix16_444_avx2(const ConvertRows& rows);
void convert_matrix16_420_avx2(const ConvertRows& rows);
// The tone mapper on 16-bit samples (convert_tone_avx2.cpp).
void convert_tone16_444_avx2(const ConvertRows& rows);
void convert_tone16_420_avx2(const ConvertRows& rows);
