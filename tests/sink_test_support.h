// Shared by the sink tests: PCM frames made by hand, a wait for the playback
// thread's progress, and the log read back.
#pragma once

#include <cmath>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kiv_host.h"
#include "videoplayer/core/interfaces.h"

namespace sinktest {

constexpr MediaTime kSecond = kNanosecondsPerSecond;
constexpr MediaTime kMs = kNanosecondsPerMillisecond;

// Sample j of channel c.
using SampleFn = std::function<int16_t(int32_t j, int32_t c)>;

// A frame in tracked memory without a pool: the queue frees it.
inline PcmFrame* MakeFrame(MediaTime timestamp, int32_t channels, int32_t samples,
                           const SampleFn& sample = [](int32_t, int32_t) { return int16_t(1000); }) {
  void* block = KIVMallocWithTracking(PcmFrame::BlockSize(channels, samples), "test PcmFrame", __FILE__, __LINE__);
  auto* data = reinterpret_cast<int16_t*>(static_cast<uint8_t*>(block) + sizeof(PcmFrame));
  auto* frame = new (block) PcmFrame{timestamp, samples, channels, data};
  for (int32_t j = 0; j < samples; ++j) {
    for (int32_t c = 0; c < channels; ++c) data[size_t(j) * size_t(channels) + size_t(c)] = sample(j, c);
  }
  return frame;
}

inline PcmFrame* Marker(MediaTime timestamp) { return MakeFrame(timestamp, 0, 0); }

// A counting ramp that tells every sample apart: sample j of channel c of a
// stream whose frames start at `first`.
inline SampleFn Ramp(int32_t first) {
  return [first](int32_t j, int32_t c) { return int16_t(((first + j) * 2 + c) % 30000); };
}

// Waits for the playback thread's progress (not for time): fails the test
// when it does not come within a generous bound.
inline bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    KivThreadSleep(1);
  }
  return done();
}

inline AudioMetadata Format(uint32_t channels, uint32_t rate) {
  AudioMetadata m;
  m.codec = AudioCodecVorbis;
  m.channels = channels;
  m.sampleRate = rate;
  m.bitDepth = 16;
  return m;
}

inline std::vector<std::string> TakeLogTexts() {
  std::vector<std::string> texts;
  for (const vell::LogLine& line : vell::TakeLogLines()) texts.push_back(line.module + "/" + line.text);
  return texts;
}

}  // namespace sinktest
