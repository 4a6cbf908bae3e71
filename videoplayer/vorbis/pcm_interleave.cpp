/*
 * Converts planar float audio to interleaved 16-bit samples, picking a path by output channel
 * count. Mono and stereo convert eight samples at a time under SSE2 and finish with the scalar
 * rule; wider layouts use that rule throughout. Both give equal values, so a sample's position
 * never changes its result.
 */
#include "videoplayer/vorbis/pcm_interleave.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
// Four samples by the same rule as VorbisSampleToInt16: the clamp comes
// before the truncation, which gives the same result and keeps the values
// inside what the conversion and the saturating pack handle.
inline __m128i ConvertFour(const float* x) {
  __m128 y = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x), _mm_set1_ps(32767.0f)), _mm_set1_ps(0.5f));
  // Must precede the clamp: _mm_max_ps returns its second operand for a NaN, which would give
  // -32768 instead of 0.
  y = _mm_and_ps(y, _mm_cmpord_ps(y, y));  // NaN -> 0
  y = _mm_max_ps(y, _mm_set1_ps(-32768.0f));
  y = _mm_min_ps(y, _mm_set1_ps(32767.0f));
  return _mm_cvttps_epi32(y);
}

inline __m128i ConvertEight(const float* x) {
  return _mm_packs_epi32(ConvertFour(x), ConvertFour(x + 4));
}
#endif

void ConvertMono(const float* plane, int samples, int16_t* out) {
  int j = 0;
#if defined(__SSE2__)
  for (; j + 8 <= samples; j += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), ConvertEight(plane + j));
  }
#endif
  // The remainder: of 19 samples, SSE2 takes 16 and this loop 3; without SSE2 it takes all.
  for (; j < samples; ++j) out[j] = VorbisSampleToInt16(plane[j]);
}

void ConvertStereo(const float* left, const float* right, int samples, int16_t* out) {
  int j = 0;
#if defined(__SSE2__)
  for (; j + 8 <= samples; j += 8) {
    __m128i l = ConvertEight(left + j);
    __m128i r = ConvertEight(right + j);
    // Low halves interleave as l0 r0 to l3 r3, high halves as l4 r4 to l7 r7.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j), _mm_unpacklo_epi16(l, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j + 8), _mm_unpackhi_epi16(l, r));
  }
#endif
  for (; j < samples; ++j) {
    out[2 * j] = VorbisSampleToInt16(left[j]);
    out[2 * j + 1] = VorbisSampleToInt16(right[j]);
  }
}

}  // namespace

void InterleaveVorbisPcm(const float* const* planes, int sourceChannels, int channels, int samples,
                      int16_t* out) {
  if (channels <= 0 || sourceChannels <= 0 || samples <= 0) return;
  if (channels == 1) {
    ConvertMono(planes[0], samples, out);
    return;
  }
  if (channels == 2) {
    // A mono source gives 1 % 1 = 0, so both sides read planes[0].
    ConvertStereo(planes[0], planes[1 % sourceChannels], samples, out);
    return;
  }
  for (int c = 0; c < channels; ++c) {
    const float* plane = planes[c % sourceChannels];
    int16_t* column = out + c;
    for (int j = 0; j < samples; ++j) column[j * channels] = VorbisSampleToInt16(plane[j]);
  }
}
