/*
 * Copies decoded PCM out of a queue and measures it. PopToEnd and PopUntil append copies to the
 * caller's vector, AudioOnly and Markers split that vector by kind, and Channel turns one channel
 * into the doubles that AmplitudeAt and ZeroCrossingFrequency work on.
 */
#include "tests/support/pcm_measures.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/vorbis_media.h"

namespace vorbistest {

Pcm Copy(const PcmFrame& frame) {
  Pcm pcm{frame.timestamp, frame.samples, frame.channels, {}};
  pcm.data.assign(frame.data, frame.data + size_t(frame.samples) * size_t(frame.channels));
  return pcm;
}

void PopToEnd(PcmQueue& queue, std::vector<Pcm>& out, std::vector<PcmQueue::Handle>* hold) {
  for (;;) {
    PcmQueue::Handle frame = queue.Pop();
    if (!frame) return;
    // Copied before the handle can be moved into hold on the next line.
    out.push_back(Copy(*frame.Get()));
    if (hold) hold->push_back(std::move(frame));
  }
}

void PopUntil(PcmQueue& queue, MediaTime timestamp, std::vector<Pcm>& out,
              std::vector<PcmQueue::Handle>* hold) {
  for (;;) {
    PcmQueue::Handle frame = queue.Pop();
    ASSERT_TRUE(frame) << "stream ended before " << timestamp;
    out.push_back(Copy(*frame.Get()));
    if (hold) hold->push_back(std::move(frame));
    // A marker may carry the same timestamp as the wanted audio, so only a frame with samples ends
    // the loop.
    if (!out.back().IsMarker() && out.back().timestamp == timestamp) return;
  }
}

std::vector<Pcm> AudioOnly(const std::vector<Pcm>& frames) {
  std::vector<Pcm> audio;
  for (const Pcm& f : frames) {
    if (!f.IsMarker()) audio.push_back(f);
  }
  return audio;
}

std::vector<MediaTime> Markers(const std::vector<Pcm>& frames) {
  std::vector<MediaTime> markers;
  for (const Pcm& f : frames) {
    if (f.IsMarker()) markers.push_back(f.timestamp);
  }
  return markers;
}

std::vector<double> Channel(const std::vector<Pcm>& frames, int channel) {
  std::vector<double> out;
  for (const Pcm& f : frames) {
    for (int32_t j = 0; j < f.samples; ++j) out.push_back(f.data[size_t(j) * f.channels + channel] / 32768.0);
  }
  return out;
}

double AmplitudeAt(const std::vector<double>& x, size_t begin, size_t end, double frequency, int rate) {
  const double w = 2 * kPi * frequency / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = begin; i < end; ++i) {
    double s0 = x[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // A sine of amplitude A over N samples has a magnitude near A * N / 2, so 2 / N brings A back:
  // 0.5 over 48000 samples gives about 12000, which scales to 0.5.
  return 2 * std::sqrt(power) / double(end - begin);
}

double ZeroCrossingFrequency(const std::vector<double>& x, size_t begin, size_t end, int rate) {
  int crossings = 0;
  size_t first = 0, last = 0;
  for (size_t i = begin + 1; i < end; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      crossings++;
    }
  }
  // The first and last of n crossings span n - 1 periods: 441 crossings over 48000 samples at 48
  // kHz give 440 Hz. Fewer than two span no period, and the early 0 also avoids dividing by zero.
  return crossings < 2 ? 0 : (crossings - 1) * double(rate) / double(last - first);
}

}  // namespace vorbistest
