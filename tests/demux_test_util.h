// Shared helpers of the demuxer tests: a packet listing in the format of the
// fixtures' .packets files. The stream over memory is WdmMemorySource.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "demux/webm_demux.h"
#include "tests/support/fixtures.h"
#include "tests/support/wdm_memory_source.h"

namespace demuxtest {

using Bytes = std::vector<uint8_t>;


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
