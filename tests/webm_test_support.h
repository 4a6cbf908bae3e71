// Shared by the WebM parser tests: fixtures and their committed block
// listings, a parser over an in-memory stream, and what a test reads back
// from the encoded-frame queues.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/kiv_host.h"
#include "runtime/kiv_memory.h"
#include "tests/support/wait_until.h"
#include "videoplayer/core/factories.h"
#include "tests/support/fixtures.h"
#include "tests/support/memory_doubles.h"
#include "videoplayer/webm/webm_frame.h"

namespace webmtest {

constexpr uint32_t kAudioAndVideo = kTrackMaskAudio | kTrackMaskVideo;
constexpr MediaTime kMs = kNanosecondsPerMillisecond;

// One line of a committed .packets listing.
struct Row {
  uint32_t track = 0;
  MediaTime timestamp = 0;
  int key = 0;
  uint32_t frames = 0;
  uint32_t bytes = 0;
  uint32_t additional = 0;
  std::vector<uint32_t> sizes;
};

inline std::vector<Row> LoadListing(const std::string& name) {
  std::ifstream file(DataPath(name));
  EXPECT_TRUE(file.good()) << name;
  std::vector<Row> rows;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    Row row;
    std::string sizes;
    in >> row.track >> row.timestamp >> row.key >> row.frames >> row.bytes >> row.additional >> sizes;
    std::istringstream list(sizes);
    for (std::string item; std::getline(list, item, ',');) row.sizes.push_back(uint32_t(std::stoul(item)));
    rows.push_back(row);
  }
  return rows;
}

// The committed listing of a fixture: its name with ".packets" for the
// extension.
inline std::vector<Row> ListingOf(const std::string& media) {
  return LoadListing(media.substr(0, media.rfind('.')) + ".packets");
}

inline std::vector<Row> RowsOfTrack(const std::vector<Row>& rows, uint32_t track) {
  std::vector<Row> out;
  for (const Row& row : rows) {
    if (row.track == track) out.push_back(row);
  }
  return out;
}

// What a consumer sees of one popped frame, through every getter.
struct Seen {
  bool marker = false;
  MediaTime timestamp = 0;
  bool beforeSeekTarget = false;
  uint32_t track = 0;  // TrackNumber as the listings count it (index + 1)
  int key = 0;
  uint32_t frames = 0;
  uint32_t bytes = 0;
  bool hasAdditional = false;
  uint32_t additional = 0;
  std::vector<uint32_t> sizes;
  int64_t discardPadding = 0;
  MediaTime loopOffset = 0;
};

inline Seen Describe(const IEncodedFrame& frame) {
  Seen seen;
  seen.marker = frame.IsFlushMarker();
  seen.timestamp = frame.GetTimestamp();
  seen.beforeSeekTarget = frame.IsBeforeSeekTarget();
  seen.discardPadding = frame.GetDiscardPadding();
  seen.loopOffset = frame.GetLoopOffset();
  if (seen.marker) return seen;
  wdm_packet* packet = static_cast<const WebMFrame&>(frame).Packet();
  unsigned int track = 0;
  wdm_packet_track(packet, &track);
  seen.track = track + 1;
  seen.key = wdm_packet_has_keyframe(packet) == WDM_PACKET_HAS_KEYFRAME_TRUE ? 1 : 0;
  seen.frames = frame.GetDataCount();
  for (uint32_t i = 0; i < seen.frames; ++i) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    EXPECT_TRUE(frame.GetData(i, &data, &size));
    seen.sizes.push_back(size);
    seen.bytes += size;
  }
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  seen.hasAdditional = frame.GetAdditionalData(&data, &size);
  seen.additional = size;
  return seen;
}

// Compares packet frames with listing rows, shifted by `offset`.
inline void ExpectMatches(const std::vector<Seen>& seen, const std::vector<Row>& rows,
                          MediaTime offset = 0, const std::string& what = "") {
  ASSERT_EQ(seen.size(), rows.size()) << what;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(what + " frame " + std::to_string(i));
    ASSERT_FALSE(seen[i].marker);
    EXPECT_EQ(seen[i].track, rows[i].track);
    EXPECT_EQ(seen[i].timestamp, rows[i].timestamp + offset);
    EXPECT_EQ(seen[i].key, rows[i].key);
    EXPECT_EQ(seen[i].frames, rows[i].frames);
    EXPECT_EQ(seen[i].bytes, rows[i].bytes);
    EXPECT_EQ(seen[i].sizes, rows[i].sizes);
    EXPECT_EQ(seen[i].additional, rows[i].additional);
    EXPECT_EQ(seen[i].hasAdditional, rows[i].additional > 0);
  }
}

// Pops up to `limit` frames, or until the queue reports its end.
inline std::vector<Seen> Drain(EncodedFrameQueue* queue, size_t limit = SIZE_MAX) {
  std::vector<Seen> seen;
  while (queue && seen.size() < limit) {
    EncodedFrameQueue::Handle frame = queue->Pop();
    if (!frame) break;
    seen.push_back(Describe(*frame.Get()));
  }
  return seen;
}

// A parser over a fixture (or crafted bytes) held in memory. The parser is
// destroyed before the stream and the bytes.
class ParserUnderTest {
 public:
  ParserUnderTest(std::vector<uint8_t> bytes, uint32_t mask, int32_t audioIndex = 0,
                  bool loop = false, bool busy = false)
      : m_bytes(std::move(bytes)), m_stream(m_bytes.data(), m_bytes.data() + m_bytes.size()) {
    if (busy) m_stream.SetBusy();
    m_parser = CreateVideoContainerParser(m_stream, mask, audioIndex, loop);
    EXPECT_NE(m_parser, nullptr);
  }
  ParserUnderTest(const std::string& fixture, uint32_t mask, int32_t audioIndex = 0,
                  bool loop = false, bool busy = false)
      : ParserUnderTest(LoadFixture(fixture), mask, audioIndex, loop, busy) {}
  ~ParserUnderTest() { Destroy(); }

  IVideoContainerParser* operator->() { return m_parser; }
  IVideoContainerParser* Get() { return m_parser; }
  TestMemoryStream& Stream() { return m_stream; }
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }
  void Destroy() { KivDelete(std::exchange(m_parser, nullptr)); }
  // Waits for the headers; false when they could not be read.
  bool WaitForMetadata() {
    m_parser->GetVideoMetadata();
    return m_parser->GetError() != ParserErrorInvalidStream;
  }

 private:
  std::vector<uint8_t> m_bytes;
  TestMemoryStream m_stream;
  IVideoContainerParser* m_parser = nullptr;
};

// Every tracked block made while it lives must be gone when it ends.
class NoLeaks {
 public:
  NoLeaks() : m_blocks(vell::GetTotalLiveBlocks()), m_bytes(vell::GetTotalLiveBytes()) {}
  ~NoLeaks() {
    EXPECT_EQ(vell::GetTotalLiveBlocks(), m_blocks) << vell::MemoryReport();
    EXPECT_EQ(vell::GetTotalLiveBytes(), m_bytes);
  }

 private:
  uint64_t m_blocks;
  uint64_t m_bytes;
};

}  // namespace webmtest
