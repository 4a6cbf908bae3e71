// Shared by the sink tests: PCM frames made by hand, a wait for the playback
// thread's progress, and the log read back.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kiv_host.h"
#include "videoplayer/core/interfaces.h"
#include "videoplayer/sinks/smooth_clock.h"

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

// A device on the manual clock holds its lead of 40 ms (less one 5 ms
// period) ahead of what it has played; its thread refills it as the clock
// moves. Waits until it holds that lead beyond `played` again.
constexpr uint64_t kDeviceHeldFrames = 1680;
inline bool WaitForDeviceLead(uint64_t played, uint64_t (*mixed)()) {
  return WaitUntil([&] { return mixed() >= played + kDeviceHeldFrames; });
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

// A stereo ramp in which no sample is zero, so that silence in a recording
// can only be a gap the sink left.
inline int16_t NeverSilent(int32_t j, int32_t c) { return int16_t(1000 + (j * 2 + c) % 20000); }

// A start marker, `total` stereo samples of NeverSilent in frames of 4000,
// and the end of the stream.
inline void PushNeverSilentStream(PcmQueue& queue, int32_t total) {
  queue.Push(Marker(0));
  for (int32_t first = 0; first < total; first += 4000) {
    queue.Push(MakeFrame(0, 2, 4000, [first](int32_t j, int32_t c) { return NeverSilent(first + j, c); }));
  }
  queue.Stop();
}

// The float samples of a device's WAV recording (after its 44-byte header);
// the file is removed.
inline std::vector<float> TakeFloatWav(const std::string& path) {
  std::vector<float> wav;
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_TRUE(f) << path;
  if (!f) return wav;
  std::fseek(f, 44, SEEK_SET);
  for (float v; std::fread(&v, sizeof v, 1, f) == 1;) wav.push_back(v);
  std::fclose(f);
  std::remove(path.c_str());
  return wav;
}

// Paused, the sink's clock stands at `at` while the host clock moves on by
// `hostAdvance`; resumed after.
inline void ExpectClockHeldWhilePaused(IAudioSink& sink, MediaTime at, MediaTime hostAdvance) {
  sink.Pause();
  vell::AdvanceManualClockNs(hostAdvance);
  EXPECT_EQ(sink.GetMediaTime(), at);
  sink.Resume();
}

// One engine frame's reading `t` of a sink's clock: never backwards from
// `last`, never behind the device nor more than the lead past it, and once
// `settled` one frame's `tick` on from the last reading.
inline void ExpectSmoothReading(MediaTime t, MediaTime last, MediaTime device, MediaTime tick, bool settled,
                                int frame) {
  SCOPED_TRACE(testing::Message() << "frame " << frame);
  EXPECT_GE(t, last);
  EXPECT_GE(t, device);
  EXPECT_LE(t, device + SmoothClock::kAhead);
  if (settled) {
    EXPECT_NEAR(double(t - last), double(tick), 1000.0);
  }
}

// The pause scenario on a device, one `frame` per 10 ms engine frame: 300 ms
// of play, 500 ms paused, then play to the end. Returns the device frame
// `played()` reported when Pause was called.
inline uint64_t PlayPauseAndResume(IAudioSink& sink, const std::function<void()>& frame,
                                   const std::function<uint64_t()>& played) {
  for (int i = 0; i < 30; ++i) frame();
  const uint64_t pausedAt = played();
  sink.Pause();
  for (int i = 0; i < 50; ++i) frame();
  sink.Resume();
  for (int i = 0; i < 150 && !sink.IsFinished(); ++i) frame();
  EXPECT_TRUE(sink.IsFinished());
  sink.Stop();
  return pausedAt;
}

// A stereo 48 kHz recording of PushNeverSilentStream(total) paused at device
// frame `pausedAt`: at most 50 ms is heard after the pause, and with the
// silences cut out it is the whole stream, nothing lost and nothing twice.
inline void ExpectPausedRecording(const std::vector<float>& wav, uint64_t pausedAt, int32_t total,
                                  const char* pauseName) {
  size_t frames = wav.size() / 2;
  size_t firstSound = 0;
  while (firstSound < frames && wav[2 * firstSound] == 0.0f) ++firstSound;
  size_t silenceFrom = pausedAt;
  while (silenceFrom < frames && wav[2 * silenceFrom] != 0.0f) ++silenceFrom;
  const double afterPauseMs = double(silenceFrom - pausedAt) * 1000.0 / 48000.0;
  std::printf("sound after %s: %.1f ms\n", pauseName, afterPauseMs);
  EXPECT_LE(afterPauseMs, 50.0);
  std::vector<float> heard;
  for (size_t j = firstSound; j < frames; ++j) {
    if (wav[2 * j] != 0.0f) heard.insert(heard.end(), {wav[2 * j], wav[2 * j + 1]});
  }
  ASSERT_EQ(heard.size(), size_t(2 * total));
  for (int32_t j = 0; j < total; ++j) {
    ASSERT_EQ(heard[2 * j], float(NeverSilent(j, 0)) / 32768.0f) << j;
    ASSERT_EQ(heard[2 * j + 1], float(NeverSilent(j, 1)) / 32768.0f) << j;
  }
}

// A sink's clock against what a device recorded of PushNeverSilentStream:
// each reading is the device's played frames and the clock at one moment
// while the sink played (not paused). What was heard then is the stream's
// samples among the recording's first `played` frames (the rest is the
// device's silence: its lead before the first hand-over, what it took while
// paused). The clock never reads ahead of it, and once the sound is heard it
// is behind by at most `behind`.
struct ClockReading {
  uint64_t played;
  MediaTime clock;
};
inline void ExpectClockOnWhatWasHeard(const std::vector<ClockReading>& readings, const std::vector<float>& wav,
                                      MediaTime behind) {
  std::vector<uint64_t> heardBefore(wav.size() / 2 + 1, 0);  // stream frames among the first k
  for (size_t k = 0; k < wav.size() / 2; ++k) heardBefore[k + 1] = heardBefore[k] + (wav[2 * k] != 0.0f ? 1 : 0);
  size_t ahead = 0, late = 0;
  for (const ClockReading& r : readings) {
    const uint64_t frames = heardBefore[std::min<size_t>(r.played, heardBefore.size() - 1)];
    const MediaTime heard = frames * kSecond / 48000;
    // The clock is read in whole microseconds.
    if (r.clock > heard + 1000 && ahead++ < 5) {
      ADD_FAILURE() << "at device frame " << r.played << " the clock reads " << r.clock / 1000 << " us, "
                    << (r.clock - heard) / 1000 << " us ahead of what was heard";
    }
    if (heard > 0 && r.clock + behind < heard && late++ < 5) {
      ADD_FAILURE() << "at device frame " << r.played << " the clock reads " << r.clock / 1000 << " us, "
                    << (heard - r.clock) / 1000 << " us behind what was heard";
    }
  }
  EXPECT_EQ(ahead, 0u);
  EXPECT_EQ(late, 0u);
}

}  // namespace sinktest
