// The AV1 decoder (dav1d in the VP8/VP9 pipeline): every fixture's planes
// against the dav1d CLI's own output and its pixels against the reference
// converter, layouts, alpha, a size change, pictures it cannot show, late
// a seek, hostile packets, memory that runs out, the
// frame buffer pool and the threads a player costs.
//
// The .vpxmd5 listings of the AV1 fixtures come from the dav1d CLI (see
// tests/data/make_av1_fixtures.sh); the rig and the tap are VpxDecoder's.
#include <gtest/gtest.h>

#include <dirent.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/vpx_rig.h"
#include "vell/memory.h"
#include "videoplayer/av1/av1_decoder.h"
#include "videoplayer/core/factories.h"

namespace {

using namespace vpxtest;

constexpr MediaTime Ms(uint64_t ms) { return ms * kNanosecondsPerMillisecond; }

class Av1DecoderTest : public VpxDecoderTest {};

struct FixtureCase {
  const char* name;
  uint32_t shiftX, shiftY;
  bool alpha;
};
class Av1FixtureTest : public VpxDecoderTest, public ::testing::WithParamInterface<FixtureCase> {};

// Pictures without alpha lie in pool buffers dav1d decoded into (no copy);
// pictures with alpha are copied beside their alpha plane.
TEST_P(Av1FixtureTest, Decode_PlanesEqualDav1dAndPixelsEqualReference) {
  const FixtureCase& c = GetParam();
  ASSERT_EQ(CachedClip(c.name).codec, VideoCodecAv1);
  const std::vector<Entry> pictures = DecodeFixtureAndCheck(c.name, c.shiftX, c.shiftY, c.alpha);
  ASSERT_FALSE(pictures.empty());
  for (const Entry& e : pictures) EXPECT_EQ(e.borrowed, !c.alpha) << c.name << " at " << e.timestamp;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Av1FixtureTest,
    ::testing::Values(FixtureCase{"av1_vorbis", 1, 1, false},
                      // 75 x 53: the last chroma column and row are whole samples.
                      FixtureCase{"av1_opus_odd", 1, 1, false},
                      FixtureCase{"av1_422", 1, 0, false},
                      FixtureCase{"av1_444", 0, 0, false},
                      // 96 x 64, then a new sequence header at 128 x 80.
                      FixtureCase{"av1_size_change", 1, 1, false},
                      FixtureCase{"av1_alpha", 1, 1, true}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) { return std::string(info.param.name); });

// 10-bit and monochrome pictures decode, but the module cannot show them:
// the decoder says so instead of leaving the player without a word.
TEST_F(Av1DecoderTest, UnshowablePictures_ReportUnsupportedAndShowNothing) {
  for (const char* name : {"av1_10bit", "av1_mono"}) {
    SCOPED_TRACE(name);
    const Clip& clip = CachedClip(name);
    Rig rig(clip.codec);
    rig.FeedAndEnd(All(clip));
    ExpectNothingShownBecause(rig, VideoDecoderErrorUnsupported);
  }
}

// ---- the pipeline's rules, through dav1d (late drops and the key-frame
// grace are rows of vpx_decoder_test's table) --------------------------------

// After a seek's flush the stream resumes at a key frame; dav1d's state from
// before must not show, and pictures equal dav1d's from that key frame on.
TEST_F(Av1DecoderTest, Seek_PicturesAfterTheMarkerEqualDav1dFromTheKeyFrame) {
  const Clip& clip = CachedClip("av1_vorbis");
  const std::vector<PlaneSums> sums = LoadSums("av1_vorbis.vpxmd5");
  Rig rig(VideoCodecAv1);
  for (const Packet* p : Range(clip, 0, 7)) rig.Push(*p);
  ASSERT_TRUE(rig.WaitProcessed(7));
  rig.Input().Flush();
  rig.Pictures().Flush();
  rig.PushMarker();
  rig.FeedAndEnd(Range(clip, 20, 30));
  const std::vector<MediaTime> shown = rig.Drain();
  ASSERT_EQ(shown.size(), 10u);
  std::vector<Entry> got = rig.Tap().Pictures();
  got.erase(got.begin(), got.end() - 10);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(shown[i], clip.packets[20 + i].timestamp);
    ExpectPlanes(got[i], sums[20 + i], "picture " + std::to_string(20 + i));
  }
}

// ---- bad input and memory (junk and truncated units are a row of
// vpx_decoder_test's hostile-frames table) ------------------------------------

// A stream nothing of which decodes is told, as for VP8/VP9.
TEST_F(Av1DecoderTest, UndecodableStream_ReportsUndecodable) {
  Rig rig(VideoCodecAv1);
  std::mt19937 random(3);
  for (uint32_t i = 0; i < kLostFramesLimit; ++i) {
    Bytes bytes(64);
    for (uint8_t& b : bytes) b = uint8_t(random());
    rig.Push(PacketOf(bytes, Ms(40) * i));
  }
  rig.EndInput();
  ExpectNothingShownBecause(rig, VideoDecoderErrorUndecodable);
}

// No memory for dav1d's picture buffers fails those decodes (dav1d's
// allocation goes through the tracked pool); once memory is back the stream
// plays again from a key frame, exact.
TEST_F(Av1DecoderTest, PictureBuffersOutOfMemory_LoseThosePicturesThenRecover) {
  const Clip& clip = CachedClip("av1_vorbis");
  const std::vector<PlaneSums> sums = LoadSums("av1_vorbis.vpxmd5");
  Rig rig(VideoCodecAv1);
  vell::FailAllocationsWithTag("Av1Decoder::FrameBuffer/data");
  for (const Packet* p : Range(clip, 0, 5)) rig.Push(*p);
  ASSERT_TRUE(rig.WaitProcessed(5));
  vell::ClearAllocationFailures();
  rig.FeedAndEnd(Range(clip, 10, 20));
  rig.Drain();
  const std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_EQ(got.size(), 10u);
  for (size_t i = 0; i < 10; ++i) ExpectPlanes(got[i], sums[10 + i], "picture " + std::to_string(10 + i));
}

// Over three passes the pool stays within what dav1d holds (8 reference
// slots and the picture being made) plus what waits on the way to the
// convert thread: a buffer that never came back would show as one more
// per picture.
TEST_F(Av1DecoderTest, FrameBuffers_PoolStaysBounded) {
  constexpr size_t kPasses = 3;
  constexpr size_t kBound = 8 + 1 + 5 + 2;
  const Clip& clip = CachedClip("av1_vorbis");
  std::vector<const Packet*> packets;
  for (size_t pass = 0; pass < kPasses; ++pass) {
    for (const Packet* p : All(clip)) packets.push_back(p);
  }
  Rig rig(VideoCodecAv1);
  rig.FeedAndEnd(packets);
  EXPECT_EQ(kPasses * clip.packets.size(), rig.Drain().size());
  EXPECT_GT(rig.Decoder().FrameBufferCount(), 0u);
  EXPECT_LE(rig.Decoder().FrameBufferCount(), kBound);
}

size_t ThreadsOfProcess() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// A player costs its decode and convert threads and no more: dav1d decodes
// on the decode thread itself, so sixteen players never start sixteen
// thread pools. Counted as what a second decoder adds to the process, so
// that threads of the runtime itself (a sanitizer's) do not count.
TEST_F(Av1DecoderTest, Decoder_RunsNoThreadsBesideThePipelines) {
  const Clip& clip = CachedClip("av1_vorbis");
  Rig first(VideoCodecAv1);
  for (const Packet* p : Range(clip, 0, 3)) first.Push(*p);
  ASSERT_TRUE(first.Tap().WaitFor(3));
  const size_t withOne = ThreadsOfProcess();
  {
    Rig second(VideoCodecAv1);
    for (const Packet* p : Range(clip, 0, 3)) second.Push(*p);
    ASSERT_TRUE(second.Tap().WaitFor(3));
    EXPECT_EQ(ThreadsOfProcess(), withOne + 2);
    second.EndInput();
    second.Drain();
  }
  first.EndInput();
  first.Drain();
  EXPECT_EQ(Dav1dThreading().threads, 1);
  EXPECT_EQ(Dav1dThreading().frameDelay, 1);
}

// A larger thread budget (the one setting to raise) gives the same pictures,
// and dav1d's threads read their own copy of each unit: the packet is gone
// as soon as the decode returns (AddressSanitizer sees any later read).
TEST_F(Av1DecoderTest, Dav1dCodec_MoreThreadsGiveTheSamePicturesFromCopiedUnits) {
  const Clip& clip = CachedClip("av1_vorbis");
  const std::vector<PlaneSums> sums = LoadSums("av1_vorbis.vpxmd5");
  Dav1dCodec codec(Dav1dThreading{4, 1});
  ASSERT_TRUE(codec.Open(VideoCodecAv1, nullptr));
  EXPECT_FALSE(codec.DecodesIntoPool());
  for (size_t i = 0; i < clip.packets.size(); ++i) {
    const Bytes* unit = new Bytes(clip.packets[i].frames[0]);
    const bool decoded = codec.Decode(unit->data(), uint32_t(unit->size()));
    delete unit;
    ASSERT_TRUE(decoded) << i;
    vpx_codec_iter_t iterator = nullptr;
    const vpx_image_t* image = codec.NextImage(&iterator);
    ASSERT_NE(image, nullptr) << i;
    EXPECT_EQ(codec.NextImage(&iterator), nullptr) << i;
    Bytes luma;
    for (uint32_t r = 0; r < image->d_h; ++r) {
      const uint8_t* row = image->planes[VPX_PLANE_Y] + size_t(r) * size_t(image->stride[VPX_PLANE_Y]);
      luma.insert(luma.end(), row, row + image->d_w);
    }
    EXPECT_EQ(testmd5::Md5(luma), sums[i].y) << i;
  }
  codec.Close();
}

}  // namespace
