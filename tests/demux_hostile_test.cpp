// WebM demuxer layer over hostile and damaged input: crafted files, cut
// files and failing allocations each end in an error (or a clean end), with
// no crash, no hang and every tracked byte given back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "demux/webm_demux.h"
#include "tests/demux_test_util.h"
#include "tests/ebml_writer.h"
#include "vell/memory.h"

namespace {

using namespace ebml;

// The stage at which a crafted file has to be refused. For every value but kInit the file must
// first get through wdm_init, so such a file may be damaged only where the named stage looks.
enum class FailsAt { kInit, kRead, kDuration, kCodecData };

// One row of the table: the crafted bytes and the stage RunHostile checks. Each row is run twice,
// with the file's size given and with -1.
struct HostileCase {
  const char* name;
  Bytes file;
  FailsAt failsAt;
  // A size that lies past the end reads as a cut file when the end is not
  // known: the reading then just ends.
  bool mayEndWhenSizeUnknown = false;
};

// The single video track has number 1, the number the block helpers below write, so their blocks
// belong to a track unless a case picks another number on purpose.
Bytes VideoTracks() { return Master(id::kTracks, {VideoTrack(1)}); }
Bytes Frame() { return {0x10, 0x20, 0x30}; }
Bytes Group(std::initializer_list<Bytes> children) { return Master(id::kBlockGroup, children); }
// Track 1, relative time 0 and flags 0, which means no lacing: the payload is one frame.
Bytes Block(const Bytes& frame = {0x10, 0x20}) { return Element(id::kBlock, BlockBody(1, 0, 0, frame)); }
// Writes the id first and then every additional it is handed. A valid element has one, so passing
// two is how a case builds the damaged form.
Bytes More(uint64_t addId, std::initializer_list<Bytes> additionals) {
  Bytes body = Uint(id::kBlockAddId, addId);
  for (const Bytes& a : additionals) Append(body, a);
  return Element(id::kBlockMore, body);
}
Bytes Additional() { return Element(id::kBlockAdditional, {7, 7}); }
// The duration is a float counted in units of the scale, so the reader has to multiply. With the
// default scale, 2e13 * 1000000 = 2e19, which is past the 64-bit limit of about 1.8e19 although
// each factor is in range.
Bytes InfoWithDuration(double duration, uint64_t scale = 1000000) {
  return Master(id::kInfo, {Uint(id::kTimecodeScale, scale), Float(id::kDuration, duration)});
}
Bytes VideoFile(std::initializer_list<Bytes> clusters, const Bytes& info = Info()) {
  Bytes out = File({info, VideoTracks()});
  for (const Bytes& c : clusters) Append(out, c);
  return out;
}
// With no size of its own, the cluster cannot contradict a child that claims too much. Only the
// end of the file can show that the child's size is a lie.
Bytes UnknownSizeCluster(uint64_t timecode, const Bytes& children) {
  return Cat({Id(id::kCluster), Size(kUnknownSize), Uint(id::kTimecode, timecode), children});
}
// Builds from the inside out: each round wraps the tag so far in one more SimpleTag, so a depth of
// 300 gives 300 nested levels inside Tag and Tags.
Bytes DeepTags(int depth) {
  Bytes tag = String(id::kTagName, "x");
  for (int i = 0; i < depth; ++i) tag = Master(id::kSimpleTag, {tag});
  return Master(id::kTags, {Master(id::kTag, {tag})});
}
// Everything but the codec private data is well formed, so init passes and the fault shows when
// the headers are asked for. The data starts with the header count minus one, then the laced
// sizes: {2, 30, 200, ...} claims 230 bytes with 3 left, {2, 2, 2, ...} uses up all 4 bytes and
// leaves the third header empty, and {1, ...} announces two headers, not three.
Bytes VorbisFile(const Bytes& codecPrivate) {
  return Cat({File({Info(), Master(id::kTracks, {AudioTrack(1, "A_VORBIS", codecPrivate)})}),
              Cluster(0, {SimpleBlock(1, 0, Frame())})});
}

// Builds the table afresh on each call. The block time cases fail in arithmetic, not in layout:
// UINT64_MAX - 10 plus 100 wraps to 89, 2 - 5 lies before zero, and 2^50 times any scale of 16384
// or more no longer fits 64 bits.
std::vector<HostileCase> HostileCases() {
  // 2^40 bytes, far more than any file here holds. Parents of a lying element claim 10 to 40 bytes
  // more, so that each child still fits its parent and only the end of the file gives the lie
  // away.
  const uint64_t kHuge = uint64_t(1) << 40;
  // Every ordered comparison with NaN is false, so a range check that only looks for values too
  // small or too large lets it through.
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  // The sound cluster shared by cases whose damage lies elsewhere, so that a refusal cannot be put
  // down to a missing or bad block.
  Bytes goodCluster = Cluster(0, {SimpleBlock(1, 0, Frame())});
  // The lacing cases carry the lacing type in the flags and the frame count minus one in the first
  // byte. Xiph (0x82): sizes 200 and 3 with 5 bytes left. EBML (0x86): 0x90 codes a first size of
  // 16 with 4 bytes left. Fixed (0x84): 3 frames have to share 7 bytes.
  return {
      {"MatroskaDocType", File({Info(), VideoTracks(), goodCluster}, "matroska"), FailsAt::kInit},
      {"NotEbml", Bytes(300, 0x5A), FailsAt::kInit},
      {"SegmentWithoutEbmlHeader",
       Cat({Id(id::kSegment), Size(kUnknownSize), Info(), VideoTracks(), goodCluster}), FailsAt::kInit},
      {"NoTracks", File({Info(), goodCluster}), FailsAt::kInit},
      {"TrackNumberZero", File({Info(), Master(id::kTracks, {VideoTrack(0)}), goodCluster}), FailsAt::kInit},
      {"TimecodeScaleZero", VideoFile({goodCluster}, Info(0)), FailsAt::kInit},
      {"DocTypeLongerThanTheFile",
       Cat({Lying(id::kEbml, kHuge + 10, Lying(id::kDocType, kHuge, {'w', 'e', 'b', 'm'}))}),
       FailsAt::kInit},
      {"CodecPrivateLongerThanTheFile",
       File({Info(), Lying(id::kTracks, kHuge + 40,
                           Lying(id::kTrackEntry, kHuge + 20,
                                 Cat({Uint(id::kTrackNumber, 1), Uint(id::kTrackType, 1),
                                      String(id::kCodecId, "V_VP8"),
                                      Lying(id::kCodecPrivate, kHuge, {1, 2, 3})})))}),
       FailsAt::kInit},
      {"DeeplyNestedTags", File({Info(), VideoTracks(), DeepTags(300), goodCluster}), FailsAt::kInit},
      {"DurationNaN", VideoFile({goodCluster}, InfoWithDuration(kNan)), FailsAt::kDuration},
      {"DurationNegative", VideoFile({goodCluster}, InfoWithDuration(-5)), FailsAt::kDuration},
      {"DurationHuge", VideoFile({goodCluster}, InfoWithDuration(1e300)), FailsAt::kDuration},
      {"DurationTimesScaleOverflows", VideoFile({goodCluster}, InfoWithDuration(2e13)),
       FailsAt::kDuration},
      {"VorbisLacePastCodecPrivate", VorbisFile({2, 30, 200, 1, 2, 3}), FailsAt::kCodecData},
      {"VorbisLaceFillsCodecPrivate", VorbisFile({2, 2, 2, 1, 1, 2, 2}), FailsAt::kCodecData},
      {"VorbisNotThreeHeaders", VorbisFile({1, 2, 1, 1, 2, 2}), FailsAt::kCodecData},
      {"BlockLongerThanTheFile",
       VideoFile({UnknownSizeCluster(0, Lying(id::kSimpleBlock, kHuge, BlockBody(1, 0, 0x80, Frame())))}),
       FailsAt::kRead, true},
      {"ClusterPlusBlockTimeWraps", VideoFile({Cluster(UINT64_MAX - 10, {SimpleBlock(1, 100, Frame())})}),
       FailsAt::kRead},
      {"BlockTimeTimesScaleOverflows", VideoFile({Cluster(uint64_t(1) << 50, {SimpleBlock(1, 0, Frame())})}),
       FailsAt::kRead},
      {"BlockTimeBeforeZero", VideoFile({Cluster(2, {SimpleBlock(1, -5, Frame())})}), FailsAt::kRead},
      {"BlockForUnknownTrack", VideoFile({Cluster(0, {SimpleBlock(7, 0, Frame())})}), FailsAt::kRead},
      {"ClusterWithoutTimecode", VideoFile({Master(id::kCluster, {SimpleBlock(1, 0, Frame())})}),
       FailsAt::kRead},
      {"XiphLacesPastTheBlock", VideoFile({Cluster(0, {SimpleBlock(1, 0, {2, 200, 3, 1, 1, 2, 2, 2}, 0x82)})}),
       FailsAt::kRead},
      {"EbmlLacesPastTheBlock", VideoFile({Cluster(0, {SimpleBlock(1, 0, {1, 0x90, 1, 1, 2, 2}, 0x86)})}),
       FailsAt::kRead},
      {"FixedLacesDoNotDivide", VideoFile({Cluster(0, {SimpleBlock(1, 0, {2, 1, 1, 2, 2, 3, 3, 4}, 0x84)})}),
       FailsAt::kRead},
      {"TwoBlocksInAGroup", VideoFile({Cluster(0, {Group({Block(), Block()})})}), FailsAt::kRead},
      {"TwoBlockAdditionsInAGroup",
       VideoFile({Cluster(0, {Group({Block(), Master(id::kBlockAdditions, {More(1, {Additional()})}),
                                     Master(id::kBlockAdditions, {More(2, {Additional()})})})})}),
       FailsAt::kRead},
      {"TwoAdditionalsInABlockMore",
       VideoFile({Cluster(0, {Group({Block(), Master(id::kBlockAdditions,
                                                     {More(1, {Additional(), Additional()})})})})}),
       FailsAt::kRead},
      {"SameBlockAddIdTwice",
       VideoFile({Cluster(0, {Group({Block(), Master(id::kBlockAdditions,
                                                     {More(1, {Additional()}), More(1, {Additional()})})})})}),
       FailsAt::kRead},
      {"GroupWithoutBlock", VideoFile({Cluster(0, {Group({Uint(id::kBlockDuration, 5)})})}), FailsAt::kRead},
  };
}

// Runs one case to its failure point; returns a description of what
// happened instead, or "" when the case failed as it should.
std::string RunHostile(const HostileCase& c, bool knownSize) {
  // The context reads through this stream, so the stream has to outlive it.
  WdmMemorySource stream(c.file);
  wdm_context* context = nullptr;
  // A size of -1 tells the demuxer that the length is not known, which takes away its means of
  // checking element sizes against the end of the file.
  int init = wdm_init(&context, stream.Io(), knownSize ? int64_t(c.file.size()) : -1);
  if (c.failsAt == FailsAt::kInit) {
    // Called before the verdict, so a context from an init that wrongly succeeded is freed too and
    // does not show up as a leak as well. After the expected failure the pointer is null here.
    wdm_destroy(context);
    // Both parts count: the result has to be exactly -1 and the context must be left null.
    // Anything else gets this message.
    return init == -1 && !context ? "" : "init succeeded";
  }
  // Returns without wdm_destroy: a failed init must have cleaned up after itself, and the caller's
  // live byte count would show if it had not.
  if (init != 0) return "init failed";
  std::string outcome;
  if (c.failsAt == FailsAt::kDuration) {
    uint64_t duration = 0;
    if (wdm_duration(context, &duration) != -1) outcome = "duration " + std::to_string(duration);
  } else if (c.failsAt == FailsAt::kCodecData) {
    unsigned count = 0;
    unsigned char* data = nullptr;
    size_t length = 0;
    // Both calls have to refuse. The second message is appended, so a failure tells which of the
    // two accepted the data.
    if (wdm_track_codec_data_count(context, 0, &count) != -1) outcome = "count accepted";
    if (wdm_track_codec_data(context, 0, 0, &data, &length) != -1) outcome += " item accepted";
  } else {
    int result = 1;
    // Packets before the damage are allowed. The limit of 100 turns endless packets into a
    // failure: result is then still 1 and gets reported below.
    for (int n = 0; n < 100 && result == 1; ++n) {
      wdm_packet* packet = nullptr;
      result = wdm_read_packet(context, &packet);
      // Also reached after a failed read, with the packet still null from the top of the round.
      wdm_free_packet(packet);
    }
    // A clean end passes only for a case that allows it and only without a size. With the size
    // known, the same file has to give an error.
    bool ended = result == 0 && c.mayEndWhenSizeUnknown && !knownSize;
    if (result != -1 && !ended) outcome = "read gave " + std::to_string(result);
  }
  wdm_destroy(context);
  return outcome;
}

TEST(DemuxHostile, EveryCraftedFileFailsAtItsStageWithoutLeaking) {
  for (const HostileCase& c : HostileCases()) {
    for (bool knownSize : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (knownSize ? " (size known)" : " (size unknown)"));
      // Measured anew for every run, so a leak is pinned to one case and one size mode.
      uint64_t before = vell::GetTotalLiveBytes();
      EXPECT_EQ(RunHostile(c, knownSize), "");
      EXPECT_EQ(vell::GetTotalLiveBytes(), before);
    }
  }
}

TEST(DemuxHostile, LyingSizesAllocateNoMoreThanTheFirstChunk) {
  for (const HostileCase& c : HostileCases()) {
    std::string name = c.name;
    // Matched by name: a case renamed in HostileCases has to be renamed here too, or it is skipped
    // and the limits below check nothing.
    if (name != "CodecPrivateLongerThanTheFile" && name != "BlockLongerThanTheFile") continue;
    for (bool knownSize : {true, false}) {
      RunHostile(c, knownSize);
    }
  }
  // The files claim 2^40 bytes, so a peak within 1 MiB here and 4 MiB below shows that memory was
  // not reserved on the strength of the claimed size.
  EXPECT_LE(vell::GetTagUsage("WebMDemux/codec private").peakBytes, uint64_t(1) << 20);
  EXPECT_LE(vell::GetTagUsage("WebMDemux/frame data").peakBytes, uint64_t(4) << 20);
}

// Cut files: init fails, or packets come and then a clean end or an error.
TEST(DemuxHostile, EveryPrefixEndsCleanly) {
  for (const char* file : {"vp8_vorbis.webm", "blockgroups.webm", "laced_xiph.webm", "cues_front.webm",
                           "vp8_alpha.webm", "unknown_size_clusters.webm"}) {
    Bytes whole = ReadFileBytes(DataPath(file));
    // An unreadable file would make every prefix empty, and the test would pass without testing
    // anything.
    ASSERT_FALSE(whole.empty()) << file;
    for (int cut = 0; cut < 64; ++cut) {
      // Multiplies before dividing so the cuts spread evenly: 1000 bytes give cuts at 0, 15, 31
      // and so on up to 984. The first prefix is empty and the whole file is never among them.
      Bytes prefix(whole.begin(), whole.begin() + long(whole.size() * cut / 64));
      for (bool knownSize : {true, false}) {
        SCOPED_TRACE(std::string(file) + " cut at " + std::to_string(prefix.size()));
        uint64_t before = vell::GetTotalLiveBytes();
        WdmMemorySource stream(prefix);
        wdm_context* context = nullptr;
        if (wdm_init(&context, stream.Io(), knownSize ? int64_t(prefix.size()) : -1) == 0) {
          int result = 0;
          demuxtest::ReadListing(context, &result, 1000);
          // Zero is a clean end and a negative value an error. Only 1, a read that still gave a
          // packet, is ruled out.
          EXPECT_LE(result, 0);
          // The seek may fail on a cut file. The result of the first listing then stays and is
          // simply checked again.
          if (wdm_track_seek(context, 0, 500000000) == 0) demuxtest::ReadListing(context, &result, 1000);
          EXPECT_LE(result, 0);
        }
        wdm_destroy(context);
        EXPECT_EQ(vell::GetTotalLiveBytes(), before);
      }
    }
  }
}

// Opens, reads everything, seeks and reads again; returns whether every
// call succeeded.
bool DemuxAll(const Bytes& file) {
  WdmMemorySource stream(file);
  wdm_context* context = nullptr;
  if (wdm_init(&context, stream.Io(), int64_t(file.size())) != 0) return false;
  // The second result starts as a failure, so a refused seek, which skips the second listing,
  // makes the function return false.
  int first = 0, second = -1;
  demuxtest::ReadListing(context, &first);
  if (wdm_track_seek(context, 0, 300000000) == 0) demuxtest::ReadListing(context, &second);
  wdm_destroy(context);
  return first == 0 && second == 0;
}

// A first run counts the allocations, then each one from 1 to that count is made to fail in a run
// of its own. This relies on the same bytes causing the same sequence of allocations each time.
TEST(DemuxHostile, EveryFailedAllocationIsAnErrorAndLeaksNothing) {
  Bytes file = ReadFileBytes(DataPath("vp8_alpha.webm"));
  uint64_t start = vell::GetTotalAllocations();
  ASSERT_TRUE(DemuxAll(file));
  uint64_t allocations = vell::GetTotalAllocations() - start;
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    uint64_t before = vell::GetTotalLiveBytes();
    vell::FailNthAllocation(n);
    EXPECT_FALSE(DemuxAll(file));
    // Disarmed every round, so that nothing left over can strike in the next one.
    vell::ClearAllocationFailures();
    EXPECT_EQ(vell::GetTotalLiveBytes(), before);
  }
}

TEST(DemuxHostile, ReadPacket_FrameAllocationFailureIsToldApartAndTheNextReadGoesOn) {
  Bytes file = ReadFileBytes(DataPath("vp8_vorbis.webm"));
  WdmMemorySource stream(file);
  wdm_context* context = nullptr;
  ASSERT_EQ(wdm_init(&context, stream.Io(), -1), 0);
  // Set after init, so only reading is hit. It holds for every allocation with this tag until it
  // is cleared, which is why the second read is refused as well.
  vell::FailAllocationsWithTag("WebMDemux/frame data");
  wdm_packet* packet = nullptr;
  EXPECT_EQ(wdm_read_packet(context, &packet), WDM_NO_MEMORY);
  EXPECT_EQ(packet, nullptr);
  EXPECT_EQ(wdm_read_packet(context, &packet), WDM_NO_MEMORY);
  vell::ClearAllocationFailures();
  EXPECT_EQ(wdm_read_packet(context, &packet), 1);
  // Starts at 1 so that the 0 expected below must come from the call. A time of 0 also shows that
  // the refused reads did not skip the first packet.
  uint64_t tstamp = 1;
  EXPECT_EQ(wdm_packet_tstamp(packet, &tstamp), 0);
  EXPECT_EQ(tstamp, 0u);
  wdm_free_packet(packet);
  wdm_destroy(context);
}

// Reads the whole file, taking each refusal as the caller would: reading
// again. The listing ends at the first result that is neither a packet nor a
// refusal, or at a refusal that repeats.
std::vector<std::string> ListingThroughRefusals(wdm_context* context, int* result) {
  std::vector<std::string> lines;
  int refusals = 0;
  while (lines.size() < 100000) {
    wdm_packet* packet = nullptr;
    *result = wdm_read_packet(context, &packet);
    // The first two refusals in a row are retried. The third falls through and ends the loop with
    // the refusal as the result. A refused read leaves no packet, so there is nothing to free
    // before trying again.
    if (*result == WDM_NO_MEMORY && ++refusals < 3) continue;
    // Any other result starts the count again, so the limit applies to refusals in a row and not
    // to the whole file.
    refusals = 0;
    if (*result != 1) break;
    lines.push_back(demuxtest::PacketLine(packet));
    wdm_free_packet(packet);
  }
  return lines;
}

// A refused allocation while reading blocks is memory, not damage: with the
// file's size known (no buffer grows while it is read) nothing is consumed
// before any allocation, so reading again gives every packet, in order.
TEST(DemuxHostile, ReadPacket_EveryRefusedAllocationIsRetriedWithoutLosingAPacket) {
  for (const char* name : {"vp8_vorbis.webm", "blockgroups.webm", "laced_xiph.webm", "vp8_alpha.webm"}) {
    Bytes file = ReadFileBytes(DataPath(name));
    // Uses EXPECT because ASSERT needs a function returning void. The stream belongs to the
    // caller, since the context goes on reading from it.
    auto open = [&](WdmMemorySource& stream) {
      wdm_context* context = nullptr;
      EXPECT_EQ(wdm_init(&context, stream.Io(), int64_t(file.size())), 0);
      return context;
    };
    WdmMemorySource wholeStream(file);
    wdm_context* whole = open(wholeStream);
    // Counted after opening, so the number covers the reading alone. The failure is armed after
    // opening below for the same reason, which keeps both counts in step.
    uint64_t start = vell::GetTotalAllocations();
    int result = 1;
    std::vector<std::string> expected = demuxtest::ReadListing(whole, &result);
    uint64_t allocations = vell::GetTotalAllocations() - start;
    ASSERT_EQ(result, 0) << name;
    wdm_destroy(whole);
    for (uint64_t n = 1; n <= allocations; ++n) {
      SCOPED_TRACE(std::string(name) + ", allocation " + std::to_string(n) + " of the reading refused");
      uint64_t before = vell::GetTotalLiveBytes();
      WdmMemorySource stream(file);
      wdm_context* context = open(stream);
      vell::FailNthAllocation(n);
      // Comparing whole listings catches a packet that was lost, repeated or moved by the retry,
      // not just a wrong number of them.
      EXPECT_EQ(ListingThroughRefusals(context, &result), expected);
      EXPECT_EQ(result, 0);
      vell::ClearAllocationFailures();
      wdm_destroy(context);
      EXPECT_EQ(vell::GetTotalLiveBytes(), before);
    }
  }
}

// The cue points to 3000000000 in a file of a few hundred bytes at most, and with a size of -1 the
// demuxer cannot hold it against the file's length.
TEST(DemuxHostile, TrackSeek_CuePastTheStreamsReachFailsWithoutSeeking) {
  Bytes cues = Master(id::kCues, {Master(id::kCuePoint, {Uint(id::kCueTime, 0),
                                                         Master(id::kCueTrackPositions,
                                                                {Uint(id::kCueTrack, 1),
                                                                 Uint(id::kCueClusterPosition, 3000000000u)})})});
  Bytes file = Cat({File({Info(), VideoTracks(), cues}), Cluster(0, {SimpleBlock(1, 0, Frame())})});
  WdmMemorySource stream(file);
  wdm_context* context = nullptr;
  ASSERT_EQ(wdm_init(&context, stream.Io(), -1), 0);
  EXPECT_EQ(wdm_track_seek(context, 0, 0), -1);
  // The refusal has to come before the stream is asked to go there, not from the stream's own
  // failure.
  EXPECT_FALSE(stream.seekOutOfRange);
  wdm_packet* packet = nullptr;
  EXPECT_EQ(wdm_read_packet(context, &packet), 1) << "the failed seek left the position alone";
  wdm_free_packet(packet);
  wdm_destroy(context);
}

}  // namespace

namespace {

// Tracks are addressed by index; listings name them by the number the file
// gives, which need not follow the index.
TEST(DemuxTracks, PacketTrackNumber_IsTheFilesNumberNotTheIndex) {
  // The number 7 appears in both the track and the block, while the only track has index 0, so
  // mixing up the two cannot go unnoticed.
  Bytes file = Cat({File({Info(), Master(id::kTracks, {VideoTrack(7)})}), Cluster(0, {SimpleBlock(7, 0, Frame())})});
  WdmMemorySource stream(file);
  wdm_context* context = nullptr;
  ASSERT_EQ(wdm_init(&context, stream.Io(), -1), 0);
  wdm_packet* packet = nullptr;
  ASSERT_EQ(wdm_read_packet(context, &packet), 1);
  // Both start values differ from the expected ones, so a call that reports success without
  // writing its output fails the test.
  unsigned int index = 99;
  uint64_t number = 0;
  EXPECT_EQ(wdm_packet_track(packet, &index), 0);
  EXPECT_EQ(wdm_packet_track_number(packet, &number), 0);
  EXPECT_EQ(0u, index);
  EXPECT_EQ(7u, number);
  wdm_free_packet(packet);
  wdm_destroy(context);
}

}  // namespace
