// What a test reads back from a Vorbis decoder: the PCM copied out of the
// pooled frames so that they can go back at once, and measures over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "videoplayer/core/interfaces.h"

namespace vorbistest {

struct Pcm {
  MediaTime timestamp;
  int32_t samples;
  int32_t channels;
  std::vector<int16_t> data;
  bool IsMarker() const { return samples == 0 && channels == 0; }
};

Pcm Copy(const PcmFrame& frame);

// Pops until the end of the stream. Frames are returned at once unless `hold`
// collects their handles (so that the pool stays empty).
void PopToEnd(PcmQueue& queue, std::vector<Pcm>& out, std::vector<PcmQueue::Handle>* hold = nullptr);

// Pops until a frame of audio decoded from the packet stamped `timestamp`.
void PopUntil(PcmQueue& queue, MediaTime timestamp, std::vector<Pcm>& out,
              std::vector<PcmQueue::Handle>* hold = nullptr);

std::vector<Pcm> AudioOnly(const std::vector<Pcm>& frames);
std::vector<MediaTime> Markers(const std::vector<Pcm>& frames);

// One channel of interleaved audio, as doubles in [-1, 1).
std::vector<double> Channel(const std::vector<Pcm>& frames, int channel);

// Amplitude of the component at `frequency` (Goertzel over the whole span).
double AmplitudeAt(const std::vector<double>& x, size_t begin, size_t end, double frequency, int rate);

// Frequency from the count of upward zero crossings.
double ZeroCrossingFrequency(const std::vector<double>& x, size_t begin, size_t end, int rate);

}  // namespace vorbistest
