#include "videoplayer/sinks/channel_mix.h"

#include <cmath>
#include <cstring>

namespace {

constexpr float kSurround = 0.70710678f;  // -3 dB
constexpr float kRearCentre = 0.5f;       // -3 dB into each side of a -3 dB pair

// Vorbis order for 3 to 8 channels: L front left, R front right, C centre,
// l / r left / right surround or rear, B rear centre, E LFE.
const char* VorbisLayout(int32_t channels) {
  static const char* const kLayouts[] = {"LCR", "LRlr", "LCRlr", "LCRlrE", "LCRlrBE", "LCRlrlrE"};
  return channels >= 3 && channels <= 8 ? kLayouts[channels - 3] : "LR";
}

void Gains(char k, float* left, float* right) {
  *left = k == 'L' ? 1.0f : k == 'C' || k == 'l' ? kSurround : k == 'B' ? kRearCentre : 0.0f;
  *right = k == 'R' ? 1.0f : k == 'C' || k == 'r' ? kSurround : k == 'B' ? kRearCentre : 0.0f;
}

}  // namespace

float SanitizeGain(float volume) {
  constexpr float kMaxGain = 65536.0f;
  if (std::isnan(volume)) return 0.0f;
  if (volume > kMaxGain) return kMaxGain;
  if (volume < -kMaxGain) return -kMaxGain;
  return volume;
}

void MixToStereo(const PcmFrame& frame, int32_t first, int32_t count, float gain, float* out) {
  const int32_t channels = frame.channels;
  const int16_t* in = frame.data + size_t(first) * size_t(channels);
  if (gain == 0.0f) {
    std::memset(out, 0, size_t(count) * 2 * sizeof(float));
    return;
  }
  const float scale = gain * (1.0f / 32768.0f);
  if (channels == 1) {
    for (int32_t j = 0; j < count; ++j) out[2 * j] = out[2 * j + 1] = float(in[j]) * gain * (1.0f / 32768.0f);
    return;
  }
  if (channels == 2 || channels > 8) {
    for (int32_t j = 0; j < count; ++j) {
      const int16_t* s = in + size_t(j) * size_t(channels);
      out[2 * j] = float(s[0]) * gain * (1.0f / 32768.0f);
      out[2 * j + 1] = float(s[1]) * gain * (1.0f / 32768.0f);
    }
    return;
  }
  float left[8], right[8];
  const char* layout = VorbisLayout(channels);
  for (int32_t c = 0; c < channels; ++c) Gains(layout[c], &left[c], &right[c]);
  for (int32_t j = 0; j < count; ++j) {
    const int16_t* s = in + size_t(j) * size_t(channels);
    float l = 0.0f, r = 0.0f;
    for (int32_t c = 0; c < channels; ++c) {
      l += left[c] * float(s[c]);
      r += right[c] * float(s[c]);
    }
    out[2 * j] = l * scale;
    out[2 * j + 1] = r * scale;
  }
}

void VorbisToWaveOrder(int16_t* samples, int32_t channels, int32_t count) {
  // For each wave position, the Vorbis channel that goes there.
  static const int8_t kFrom[6][8] = {
      {0, 2, 1},                 // L C R -> FL FR FC
      {0, 1, 2, 3},              // quad: the same
      {0, 2, 1, 3, 4},           // L C R rl rr -> FL FR FC BL BR
      {0, 2, 1, 5, 3, 4},        // L C R rl rr LFE -> FL FR FC LFE BL BR
      {0, 2, 1, 6, 5, 3, 4},     // L C R sl sr rc LFE -> FL FR FC LFE BC SL SR
      {0, 2, 1, 7, 5, 6, 3, 4},  // L C R sl sr rl rr LFE -> FL FR FC LFE BL BR SL SR
  };
  if (channels < 3 || channels > 8 || channels == 4) return;
  const int8_t* from = kFrom[channels - 3];
  for (int32_t j = 0; j < count; ++j) {
    int16_t* s = samples + size_t(j) * size_t(channels);
    int16_t vorbis[8];
    std::memcpy(vorbis, s, size_t(channels) * sizeof(int16_t));
    for (int32_t c = 0; c < channels; ++c) s[c] = vorbis[from[c]];
  }
}
