// Float to signed 16-bit conversion of libvorbis' planar output into the
// interleaved layout of a PcmFrame. Pure functions; any thread.
#pragma once

#include <cstdint>

// One sample: trunc(x * 32767 + 0.5) in single precision, clamped to
// [-32768, 32767]. The multiplier is 32767, so 1.0 gives 32767 and -1.0 gives
// -32766. NaN (which a hostile stream can produce) gives 0.
inline int16_t VorbisSampleToInt16(float x) {
  float y = x * 32767.0f + 0.5f;
  y = (y == y) ? y : 0.0f;
  y = y < -32768.0f ? -32768.0f : y;
  y = y > 32767.0f ? 32767.0f : y;
  return int16_t(int32_t(y));  // truncation toward zero
}

// Writes `samples` frames of `channels` interleaved values into `out`
// (sample j of channel c at j * channels + c). `planes` holds the
// `sourceChannels` buffers libvorbis returned; output channel c reads
// planes[c % sourceChannels], so a stream with fewer channels than the track
// header fills the missing channels from the ones present, and one with more
// loses its extra channels. Only planes[0 .. sourceChannels-1] are read.
void InterleaveVorbisPcm(const float* const* planes, int sourceChannels, int channels, int samples,
                      int16_t* out);
