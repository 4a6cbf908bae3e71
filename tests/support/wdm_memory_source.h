// The demuxer's stream callbacks over bytes already in memory, for tests,
// fuzzers and benchmarks that demux a file they hold whole. It behaves as
// the player's stream binding does: a read gives all it was asked for or
// reports the end, there is no seek onto the end itself, and a seek the
// engine stream could not express (another whence, an offset past 32 bits)
// fails and is remembered. It views the bytes; they must outlive it and the
// context. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "demux/webm_demux.h"

// Calls f(index, data, length) for each frame of `packet`, in order.
template <class F>
void ForEachFrame(wdm_packet* packet, F f) {
  unsigned count = 0;
  wdm_packet_count(packet, &count);
  for (unsigned i = 0; i < count; ++i) {
    unsigned char* data = nullptr;
    size_t length = 0;
    wdm_packet_data(packet, i, &data, &length);
    f(i, data, length);
  }
}

struct WdmMemorySource {
  WdmMemorySource() = default;
  WdmMemorySource(const uint8_t* bytes, size_t length) : data(bytes), size(length) {}
  explicit WdmMemorySource(const std::vector<uint8_t>& bytes) : WdmMemorySource(bytes.data(), bytes.size()) {}

  wdm_io Io() { return wdm_io{&Read, &Seek, &Tell, this}; }

  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  // What the layer asked of the stream.
  int seeks = 0;
  bool seekOutOfRange = false;
  bool recordReads = false;
  std::vector<std::pair<uint8_t*, size_t>> reads;  // (buffer, length), while recordReads

 private:
  static int Read(void* buffer, size_t length, void* user);
  static int Seek(int64_t offset, int whence, void* user);
  static int64_t Tell(void* user);
};
