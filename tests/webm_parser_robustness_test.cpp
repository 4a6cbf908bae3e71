// WebMParser on hostile and broken input, and its destruction while the
// reader is held somewhere: every case ends in an error or a clean end,
// delivers only blocks the intact file has, and leaves nothing allocated.
#include <gtest/gtest.h>

#include <thread>

#include "tests/webm_test_support.h"

namespace {

using namespace webmtest;

// How many of `seen` are the intact file's blocks of that track in order,
// from its first, before one is missing; every block after that must still
// be one of the file's, in order (reading goes on past damage at the next
// Cluster), and a video track's first block after the gap a key frame.
size_t ExpectIntactInOrder(const std::vector<Seen>& seen, const std::vector<Row>& rows,
                           const std::string& what) {
  size_t prefix = 0;
  while (prefix < seen.size() && prefix < rows.size() && seen[prefix].timestamp == rows[prefix].timestamp &&
         seen[prefix].sizes == rows[prefix].sizes) {
    prefix++;
  }
  size_t r = prefix;
  for (size_t i = prefix; i < seen.size(); ++i) {
    SCOPED_TRACE(what + " block " + std::to_string(i) + " at " + std::to_string(seen[i].timestamp));
    while (r < rows.size() && !(rows[r].timestamp == seen[i].timestamp && rows[r].sizes == seen[i].sizes)) r++;
    EXPECT_LT(r, rows.size()) << "not a block of the intact file, or out of order";
    if (r == rows.size()) break;
    EXPECT_EQ(seen[i].key, rows[r].key);
    EXPECT_EQ(seen[i].additional, rows[r].additional);
    if (i == prefix && seen[i].track == 1) {
      EXPECT_EQ(seen[i].key, 1) << "video goes on at a key frame";
    }
    r++;
  }
  return prefix;
}

// Reads `bytes` to the end outside loop mode and checks that what came out
// is the intact file's blocks, track by track: a prefix, and past damage
// only whole blocks in order; then reads them in loop mode, whose first
// pass is what the one play delivered, and which goes on with the next.
void ExpectErrorOrCleanEnd(const std::vector<uint8_t>& bytes, const std::vector<Row>& intact,
                           const std::string& what) {
  SCOPED_TRACE(what);
  NoLeaks noLeaks;
  std::vector<Seen> once[2];
  {
    ParserUnderTest parser(bytes, kAudioAndVideo);
    if (!parser.WaitForMetadata()) {
      EXPECT_EQ(parser->GetVideoQueue(), nullptr);
      EXPECT_EQ(parser->GetAudioQueue(), nullptr);
      return;
    }
    EncodedFrameQueue* queues[2] = {parser->GetAudioQueue(), parser->GetVideoQueue()};
    for (int q = 0; q < 2; ++q) {
      once[q] = Drain(queues[q]);
      if (once[q].empty()) continue;
      ExpectIntactInOrder(once[q], RowsOfTrack(intact, once[q][0].track), "track " + std::to_string(once[q][0].track));
    }
    int32_t error = parser->GetError();
    EXPECT_TRUE(error == ParserErrorNone || error == ParserErrorCorruptStream || error == ParserErrorTruncated)
        << error;
  }
  ParserUnderTest looped(bytes, kAudioAndVideo, 0, /*loop=*/true);
  ASSERT_TRUE(looped.WaitForMetadata());
  EncodedFrameQueue* queues[2] = {looped->GetAudioQueue(), looped->GetVideoQueue()};
  for (int q = 0; q < 2; ++q) {
    // A queue that got nothing from the file gets nothing from the replay
    // either, and loop mode never ends it: only look where blocks exist.
    const size_t count = once[q].size();
    if (count == 0) continue;
    // A single Vorbis packet decodes to nothing in any pass (it only primes
    // the decoder): it is delivered once and its queue then ends.
    if (q == 0 && count == 1 && looped->GetAudioMetadata().codec == AudioCodecVorbis) {
      EXPECT_EQ(Drain(queues[q]).size(), 1u);
      continue;
    }
    std::vector<Seen> seen = Drain(queues[q], count + 1);
    ASSERT_EQ(seen.size(), count + 1);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(seen[i].timestamp, once[q][i].timestamp) << "looped, frame " << i;
      EXPECT_EQ(seen[i].sizes, once[q][i].sizes) << "looped, frame " << i;
    }
    EXPECT_EQ(seen.back().sizes, once[q][0].sizes);                // the next pass starts over...
    EXPECT_GT(seen.back().timestamp, seen[count - 1].timestamp);  // ...later
  }
}

struct BrokenCase {
  const char* file;
  int32_t error;  // what reading ends with
};

TEST(WebMParserRobustness, BrokenFixtures_EndInTheirErrorWithOnlyIntactBlocks) {
  const BrokenCase cases[] = {
      {"trunc_ebml_header.webm", ParserErrorInvalidStream},
      {"trunc_tracks.webm", ParserErrorInvalidStream},
      {"not_ebml.bin", ParserErrorInvalidStream},
      {"matroska_doctype.mkv", ParserErrorInvalidStream},
      {"trunc_before_clusters.webm", ParserErrorTruncated},
      {"trunc_cluster.webm", ParserErrorTruncated},
      {"garbage_in_cluster.webm", ParserErrorCorruptStream},
      {"huge_cluster_size.webm", ParserErrorCorruptStream},
      {"huge_block_size.webm", ParserErrorCorruptStream},
  };
  std::vector<Row> intact = LoadListing("vp8_vorbis.packets");
  for (const BrokenCase& c : cases) {
    ExpectErrorOrCleanEnd(LoadFixture(c.file), intact, c.file);
    ParserUnderTest parser(c.file, kAudioAndVideo);
    parser.WaitForMetadata();
    Drain(parser->GetAudioQueue());
    Drain(parser->GetVideoQueue());
    EXPECT_EQ(parser->GetError(), c.error) << c.file;
    if (c.error == ParserErrorInvalidStream) {
      EXPECT_FALSE(parser->IsMetadataReady()) << c.file;
      EXPECT_EQ(parser->GetVideoMetadata().width, 0u) << c.file;
    }
  }
}

TEST(WebMParserRobustness, Prefixes_EveryCutEndsInAnErrorOrACleanEnd) {
  std::vector<uint8_t> whole = LoadFixture("vp8_vorbis.webm");
  std::vector<Row> intact = LoadListing("vp8_vorbis.packets");
  constexpr size_t kCuts = 64;
  for (size_t i = 0; i < kCuts; ++i) {
    size_t length = whole.size() * i / kCuts;
    std::vector<uint8_t> prefix(whole.begin(), whole.begin() + length);
    ExpectErrorOrCleanEnd(prefix, intact, "prefix of " + std::to_string(length) + " bytes");
  }
}

// Each tracked allocation of a whole playback of the file, made to fail in
// turn: the demuxer's, the parser's, its queues', its thread's and every
// frame's. Each failure ends in a clear state and frees everything, and
// none reads as damage in the file: a refusal while a block is read is
// tried again, so reading goes on.
TEST(WebMParserRobustness, AllocationFailure_AnyOneOfThemEndsCleanly) {
  std::vector<uint8_t> bytes = LoadFixture("vp8_vorbis.webm");
  uint64_t before = vell::GetTotalAllocations();
  {
    ParserUnderTest parser(bytes, kAudioAndVideo);
    parser.WaitForMetadata();
    Drain(parser->GetAudioQueue());
    Drain(parser->GetVideoQueue());
  }
  uint64_t allocations = vell::GetTotalAllocations() - before;
  ASSERT_GT(allocations, 146u);  // at least a frame per block
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    NoLeaks noLeaks;
    vell::FailNthAllocation(n);
    std::vector<uint8_t> copy = bytes;
    TestMemoryStream stream(copy.data(), copy.data() + copy.size());
    IVideoContainerParser* parser = CreateVideoContainerParser(stream, kAudioAndVideo, 0, false);
    if (parser) {
      parser->GetVideoMetadata();
      if (parser->GetError() != ParserErrorInvalidStream) {
        Drain(parser->GetAudioQueue());
        Drain(parser->GetVideoQueue());
      }
      int32_t error = parser->GetError();
      EXPECT_TRUE(error == ParserErrorNone || error == ParserErrorInvalidStream) << error;
      KivDelete(parser);
    }
    vell::ClearAllocationFailures();
  }
}

// Memory that stays short while blocks are read: out of memory, not a
// corrupt stream; the queues end (so playback ends rather than waiting), and
// a seek once memory is back reads again.
TEST(WebMParserRobustness, AllocationFailure_LastingWhileReadingIsOutOfMemoryUntilASeek) {
  NoLeaks noLeaks;
  vell::FailAllocationsWithTag("WebMDemux/frame data");
  ParserUnderTest parser("vp8_vorbis.webm", kAudioAndVideo);
  ASSERT_TRUE(parser.WaitForMetadata());
  EXPECT_TRUE(Drain(parser->GetVideoQueue()).empty());
  EXPECT_TRUE(Drain(parser->GetAudioQueue()).empty());
  EXPECT_EQ(parser->GetError(), ParserErrorOutOfMemory);
  vell::ClearAllocationFailures();
  parser->Seek(0);
  std::vector<Seen> video = Drain(parser->GetVideoQueue());
  EXPECT_GT(video.size(), 10u);
  EXPECT_EQ(parser->GetError(), ParserErrorOutOfMemory);  // the first error is kept
}

// ---- destruction while the reader is held ----

TEST(WebMParserRobustness, Destroy_ReturnsWhileTheReaderWaitsInAFullQueue) {
  struct Case {
    const char* file;
    uint32_t mask;
    bool loop;
  } cases[] = {
      {"sample.webm", kTrackMaskVideo, false},  // 30 video blocks
      {"sample.webm", kTrackMaskVideo, true},
      {"vp8_vorbis.webm", kAudioAndVideo, true},  // 30 s of replayed audio
  };
  for (const Case& c : cases) {
    NoLeaks noLeaks;
    ParserUnderTest parser(c.file, c.mask, 0, c.loop);
    ASSERT_TRUE(parser.WaitForMetadata());
    EncodedFrameQueue* full =
        c.mask == kTrackMaskVideo ? parser->GetVideoQueue() : parser->GetAudioQueue();
    ASSERT_TRUE(WaitUntil([&] { return full->IsFull(); }));
    parser.Destroy();  // returns: CloseQueues wakes the push
  }
}

// Teardown relies on it: threads that CloseQueues woke must see the end,
// even when the reader serves a seek (whose flush reopens a queue) just then.
TEST(WebMParserRobustness, CloseQueues_IsFinalEvenWithASeekInFlight) {
  for (bool loop : {false, true}) {
    NoLeaks noLeaks;
    ParserUnderTest parser("vp8_vorbis.webm", kAudioAndVideo, 0, loop);
    ASSERT_TRUE(parser.WaitForMetadata());
    Drain(parser->GetAudioQueue(), 10);
    parser->Seek(1000 * kMs);
    parser->CloseQueues();
    Drain(parser->GetAudioQueue());  // ends: a looped file never would on its own
    Drain(parser->GetVideoQueue());
    parser->Seek(500 * kMs);  // too late: the queues stay closed
    EXPECT_TRUE(parser->GetAudioQueue()->IsStopped());
    EXPECT_TRUE(parser->GetVideoQueue()->IsStopped());
    EXPECT_EQ(Drain(parser->GetVideoQueue()).size(), 0u);
  }
}

// A stream that holds the reader inside Read once it reaches `gate`, until
// the test lets it go, and remembers how far it was read.
class GatedStream : public IKivStream {
 public:
  GatedStream(const std::vector<uint8_t>& bytes, int32_t gate)
      : m_inner(bytes.data(), bytes.data() + bytes.size()), m_gate(gate) {}
  int32_t Read(void* buffer, int32_t size) override {
    if (m_position + size > m_gate && !m_passed) {
      m_passed = true;
      m_held.store(true);
      while (m_hold.load()) KivThreadSleep(0);
    }
    int32_t got = m_inner.Read(buffer, size);
    if (got > 0) m_position += got;
    m_furthest.store(std::max(m_furthest.load(), m_position));
    return got;
  }
  int32_t Write(const void* buffer, int32_t size) override { return m_inner.Write(buffer, size); }
  int32_t Seek(int32_t offset, int32_t whence) override {
    int32_t result = m_inner.Seek(offset, whence);
    if (result >= 0) m_position = result;
    return result;
  }
  int32_t Tell() override { return m_inner.Tell(); }
  int32_t GetSize() override { return m_inner.GetSize(); }

  bool Held() const { return m_held.load(); }
  void Release() { m_hold.store(false); }
  int32_t Furthest() const { return m_furthest.load(); }

 private:
  TestMemoryStream m_inner;
  const int32_t m_gate;
  int32_t m_position = 0;  // reader thread only
  bool m_passed = false;   // reader thread only
  std::atomic<bool> m_hold{true};
  std::atomic<bool> m_held{false};
  std::atomic<int32_t> m_furthest{0};
};

// The parser cannot interrupt a stream call: the destructor returns once the
// call in progress does, and the reader then finishes at most the block it
// was reading instead of going on through the file.
TEST(WebMParserRobustness, Destroy_WaitsOutABusyStreamThenReadsNoFurtherBlock) {
  std::vector<uint8_t> bytes = LoadFixture("vp8_vorbis.webm");
  constexpr int32_t kGate = 25000;             // inside Cluster 2 (24266-33685)
  constexpr int32_t kLargestBlock = 6 * 1024;  // key frames are about 5 KB
  NoLeaks noLeaks;
  GatedStream stream(bytes, kGate);
  IVideoContainerParser* parser = CreateVideoContainerParser(stream, kAudioAndVideo, 0, false);
  ASSERT_NE(parser, nullptr);
  parser->GetVideoMetadata();
  EncodedFrameQueue* video = parser->GetVideoQueue();
  ASSERT_TRUE(WaitUntil([&] { return stream.Held(); }));
  std::thread destroyer([&] { KivDelete(parser); });
  // CloseQueues comes after the stop flag, so a stopped queue (the file's end
  // is far away) says the destructor is under way and waiting for the reader.
  ASSERT_TRUE(WaitUntil([&] { return video->IsStopped(); }));
  stream.Release();
  destroyer.join();
  EXPECT_LT(stream.Furthest(), kGate + kLargestBlock);
}

TEST(WebMParserRobustness, Destroy_WhileTheStreamIsBusyInTheHeaders) {
  NoLeaks noLeaks;
  ParserUnderTest parser("vp8_vorbis.webm", kAudioAndVideo, 0, false, /*busy=*/true);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    parser.Destroy();
    destroyed.store(true);
  });
  parser.Stream().ClearBusy();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
}

}  // namespace

namespace {

// vp8_vorbis.webm with the second Cluster's Timestamp (399 ms) turned into
// 22927 ms by one changed byte.
std::vector<uint8_t> FarClusterTime() {
  std::vector<uint8_t> bytes = LoadFixture("vp8_vorbis.webm");
  const uint8_t clusterTime[] = {0xE7, 0x82, 0x01, 0x8F};
  auto at = std::search(bytes.begin(), bytes.end(), std::begin(clusterTime), std::end(clusterTime));
  EXPECT_NE(at, bytes.end());
  if (at != bytes.end()) at[2] = 0x59;
  return bytes;
}

}  // namespace

// Blocks stamped far past a known Duration are corrupt: waiting for them
// would freeze the picture for the length of the jump, so none goes out at
// its own time.
TEST(WebMParserRobustness, FarTimestamp_NoBlockGoesOutFarPastTheDuration) {
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "loop mode" : "reading");
    std::vector<Row> listing = LoadListing("vp8_vorbis.packets");
    NoLeaks noLeaks;
    ParserUnderTest parser(FarClusterTime(), kAudioAndVideo, 0, loop);
    ASSERT_TRUE(parser.WaitForMetadata());
    const MediaTime duration = parser->GetDuration();
    // Looped, the first two passes (about 4 s) are looked at; a block kept
    // from the damaged Cluster would stand at 22.9 s in the first.
    const MediaTime limit = loop ? 10 * kNanosecondsPerSecond : duration + kNanosecondsPerSecond;
    for (EncodedFrameQueue* queue : {parser->GetAudioQueue(), parser->GetVideoQueue()}) {
      std::vector<Seen> seen = Drain(queue, loop ? 100 : SIZE_MAX);
      ASSERT_FALSE(seen.empty());
      for (const Seen& s : seen) EXPECT_LE(s.timestamp, limit);
    }
    if (loop) parser->CloseQueues();
    size_t kept = 0;
    for (const Row& row : listing) kept += row.timestamp < 399000000 || row.timestamp >= 803000000;
    EXPECT_LT(kept, listing.size()) << "the second Cluster is in the listing";
  }
}

// A Cluster whose timestamp jumps far ahead of the blocks around it, past
// the Duration or, without one, seconds away: its blocks still go to the
// decoders (the pictures after them may refer to them), flagged as not to be
// shown and stamped no later than the block before them; every other block
// goes out as the file has it, and the log says so once.
TEST(WebMParserRobustness, FarTimestamp_BlocksGoOutFlaggedAtTheTimeBeforeThem) {
  const MediaTime damagedFrom = 399000000, damagedTo = 783000000;  // the second Cluster
  vell::StartLogCapture();
  for (auto [file, loop] : {std::pair{"vp8_vorbis.webm", false}, std::pair{"no_duration.webm", false},
                            std::pair{"vp8_vorbis.webm", true}}) {
    SCOPED_TRACE(file);
    SCOPED_TRACE(loop ? "loop mode, two passes" : "reading");
    std::vector<Row> listing = LoadListing("vp8_vorbis.packets");
    std::vector<uint8_t> bytes = LoadFixture(file);
    const uint8_t clusterTime[] = {0xE7, 0x82, 0x01, 0x8F};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(clusterTime), std::end(clusterTime));
    ASSERT_NE(at, bytes.end());
    at[2] = 0x59;  // 399 ms becomes 22927 ms
    vell::TakeLogLines();
    NoLeaks noLeaks;
    ParserUnderTest parser(bytes, kAudioAndVideo, 0, loop);
    ASSERT_TRUE(parser.WaitForMetadata());
    const std::pair<EncodedFrameQueue*, uint32_t> tracks[] = {{parser->GetVideoQueue(), 1},
                                                              {parser->GetAudioQueue(), 2}};
    for (const auto& [queue, track] : tracks) {
      std::vector<Row> rows = RowsOfTrack(listing, track);
      const size_t passes = loop ? 2 : 1;
      std::vector<Seen> seen = Drain(queue, loop ? passes * rows.size() : SIZE_MAX);
      ASSERT_EQ(passes * rows.size(), seen.size()) << "every block reaches its decoder";
      const MediaTime pass = parser->GetLoopPassLength();
      for (size_t i = 0; i < seen.size(); ++i) {
        const Row& row = rows[i % rows.size()];
        const MediaTime offset = (i / rows.size()) * pass;
        SCOPED_TRACE(row.timestamp + offset);
        const bool damaged = row.timestamp >= damagedFrom && row.timestamp < damagedTo;
        EXPECT_EQ(damaged, seen[i].beforeSeekTarget);
        if (damaged) {
          EXPECT_LT(seen[i].timestamp, damagedFrom + offset);
          EXPECT_GE(seen[i].timestamp, offset);
        } else {
          EXPECT_EQ(row.timestamp + offset, seen[i].timestamp);
        }
        EXPECT_EQ(row.sizes, seen[i].sizes);
      }
    }
    if (loop) parser->CloseQueues();
    size_t told = 0;
    for (const vell::LogLine& line : vell::TakeLogLines()) {
      told += line.text.rfind("WebMParser: a block stamped 229", 0) == 0 &&
              line.text.find("lies far from the blocks around it") != std::string::npos;
    }
    EXPECT_EQ(1u, told);
  }
  vell::StopLogCapture();
}
