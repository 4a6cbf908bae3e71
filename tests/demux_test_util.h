// Shared helpers of the demuxer tests: an in-memory wdm_io that behaves like
// the player's stream binding (all-or-nothing reads, no seek onto the end,
// 32-bit seek offsets), and a packet listing in the format of the fixtures'
// .packets files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "demux/webm_demux.h"

namespace demuxtest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline std::string DataPath(const std::string& name) { return std::string(VP_TEST_DATA_DIR) + "/" + name; }

struct MemoryStream {
  const Bytes* data = nullptr;
  size_t position = 0;
  // What the layer asked of the stream.
  std::vector<std::pair<uint8_t*, size_t>> reads;
  bool recordReads = false;
  bool seekOutOfRange = false;  // a seek that the player's stream could not express
  int seeks = 0;

  static int Read(void* buffer, size_t length, void* user) {
    auto* self = static_cast<MemoryStream*>(user);
    if (self->recordReads) self->reads.emplace_back(static_cast<uint8_t*>(buffer), length);
    size_t left = self->data->size() - self->position;
    size_t n = length < left ? length : left;
    std::copy_n(self->data->data() + self->position, n, static_cast<uint8_t*>(buffer));
    self->position += n;
    return n == length ? 1 : 0;
  }
  // As the player's stream: whence 0 only in practice, 32-bit offsets, and
  // the end itself is not a valid position.
  static int Seek(int64_t offset, int whence, void* user) {
    auto* self = static_cast<MemoryStream*>(user);
    self->seeks++;
    if (whence != 0 || offset < 0 || offset > INT32_MAX) {
      self->seekOutOfRange = true;
      return -1;
    }
    if (uint64_t(offset) >= self->data->size()) return -1;
    self->position = size_t(offset);
    return 0;
  }
  static int64_t Tell(void* user) { return int64_t(static_cast<MemoryStream*>(user)->position); }

  wdm_io Io() { return wdm_io{&Read, &Seek, &Tell, this}; }
};

// One line per packet: track number (index + 1: the fixtures number their
// tracks in file order), timestamp, key, frames, bytes, alpha bytes, sizes.
inline std::string PacketLine(wdm_packet* packet) {
  unsigned track = 0, count = 0;
  uint64_t tstamp = 0;
  EXPECT_EQ(wdm_packet_track(packet, &track), 0);
  EXPECT_EQ(wdm_packet_tstamp(packet, &tstamp), 0);
  EXPECT_EQ(wdm_packet_count(packet, &count), 0);
  size_t total = 0;
  std::string sizes;
  for (unsigned i = 0; i < count; ++i) {
    unsigned char* data = nullptr;
    size_t length = 0;
    EXPECT_EQ(wdm_packet_data(packet, i, &data, &length), 0);
    total += length;
    sizes += (i ? "," : "") + std::to_string(length);
  }
  unsigned char* alpha = nullptr;
  size_t alphaLength = 0;
  if (wdm_packet_additional_data(packet, 1, &alpha, &alphaLength) != 0) alphaLength = 0;
  int key = wdm_packet_has_keyframe(packet) == WDM_PACKET_HAS_KEYFRAME_TRUE ? 1 : 0;
  std::ostringstream line;
  line << track + 1 << ' ' << tstamp << ' ' << key << ' ' << count << ' ' << total << ' '
       << alphaLength << ' ' << sizes;
  return line.str();
}

// Reads up to `limit` packets; `result` receives the last read_packet result.
inline std::vector<std::string> ReadListing(wdm_context* context, int* result, size_t limit = 100000) {
  std::vector<std::string> lines;
  *result = 1;
  while (lines.size() < limit) {
    wdm_packet* packet = nullptr;
    *result = wdm_read_packet(context, &packet);
    if (*result != 1) break;
    lines.push_back(PacketLine(packet));
    wdm_free_packet(packet);
  }
  return lines;
}

inline std::vector<std::string> LoadListing(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

}  // namespace demuxtest
