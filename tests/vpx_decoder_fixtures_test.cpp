// VpxDecoder over the committed fixtures: decoded planes against libvpx's own
// output and conversion against the reference kernels, alpha, and pictures
// whose size changes or is tiny.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/vpx_rig.h"

namespace {

using namespace vpxtest;

// ---- every fixture against libvpx's own output ------------------------------

enum class AlphaRule { kNone, kPlays, kNeverActive };
struct FixtureCase {
  const char* name;
  AlphaRule alpha;
  uint32_t shiftX, shiftY;
};

class VpxFixtureTest : public VpxDecoderTest, public ::testing::WithParamInterface<FixtureCase> {};

TEST_P(VpxFixtureTest, Decode_PlanesEqualLibvpxAndPixelsEqualReference) {
  const FixtureCase& c = GetParam();
  DecodeFixtureAndCheck(c.name, c.shiftX, c.shiftY, c.alpha == AlphaRule::kPlays);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, VpxFixtureTest,
    ::testing::Values(FixtureCase{"vp8_vorbis", AlphaRule::kNone, 1, 1},
                      FixtureCase{"vp9_vorbis", AlphaRule::kNone, 1, 1},
                      FixtureCase{"video_only", AlphaRule::kNone, 1, 1},
                      FixtureCase{"sample", AlphaRule::kNone, 1, 1},
                      FixtureCase{"vp8_alpha", AlphaRule::kPlays, 1, 1},
                      FixtureCase{"vp9_alpha", AlphaRule::kPlays, 1, 1},
                      // Its first pictures carry no alpha, which decides for the stream.
                      FixtureCase{"vp8_alpha_late", AlphaRule::kNeverActive, 1, 1},
                      FixtureCase{"vp9_444", AlphaRule::kNone, 0, 0},
                      FixtureCase{"vp9_422", AlphaRule::kNone, 1, 0},
                      FixtureCase{"vp9_440", AlphaRule::kNone, 0, 1},
                      FixtureCase{"odd_size", AlphaRule::kNone, 1, 1},
                      FixtureCase{"odd_size_vp8", AlphaRule::kNone, 1, 1}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) { return std::string(info.param.name); });

// 10-bit pictures (VP9 profile 2) keep their 16-bit samples to the
// converter, which takes them as their depth and dithers them down; every
// picture is shown and the decoder tells the colour it converted.
TEST_F(VpxDecoderTest, HighBitDepth_EveryPictureShownAtItsDepth) {
  const Clip& clip = CachedClip("vp9_10bit");
  Rig rig(clip.codec);
  rig.FeedAndEnd(All(clip));
  const std::vector<MediaTime> shown = rig.Drain();
  EXPECT_EQ(shown.size(), clip.packets.size());
  EXPECT_EQ(rig.Decoder().GetError(), VideoDecoderErrorNone);
  for (const Entry& e : rig.Tap().Pictures()) {
    EXPECT_EQ(e.bitDepth, 10u) << e.timestamp;
    EXPECT_TRUE(e.converted && e.bgraMatchesReference) << e.timestamp;
  }
  VideoColour colour;
  ASSERT_TRUE(rig.Decoder().GetPictureColour(&colour));
  EXPECT_EQ(colour.bitDepth, 10u);
  EXPECT_EQ(colour.range, 1) << "limited, as the bitstream says";
}

// ---- where the planes lie -----------------------------------------------------

// VP9 pictures without alpha reach the convert thread in libvpx's own buffers;
// VP8 (libvpx decodes it only into its own buffers) and pictures with alpha
// are copied. Over three passes the buffers stay within what libvpx holds
// (at most 15 of its own) plus the pictures queued on the way to the convert
// thread: a buffer that never came back would show as one more per picture.
TEST_F(VpxDecoderTest, FrameBuffers_Vp9WithoutAlphaBorrowsAndThePoolStaysBounded) {
  constexpr size_t kPasses = 3;
  constexpr size_t kBound = 15 + 5 + 2;
  struct Case {
    const char* name;
    bool borrowed;
  };
  for (const Case& c : {Case{"vp9_vorbis", true}, Case{"vp8_vorbis", false}, Case{"vp9_alpha", false}}) {
    SCOPED_TRACE(c.name);
    const Clip& clip = CachedClip(c.name);
    std::vector<const Packet*> packets;
    for (size_t pass = 0; pass < kPasses; ++pass) {
      for (const Packet* p : All(clip)) packets.push_back(p);
    }
    Rig rig(clip.codec);
    rig.FeedAndEnd(packets);
    EXPECT_EQ(kPasses * clip.packets.size(), rig.Drain().size());
    const std::vector<Entry> pictures = rig.Tap().Pictures();
    ASSERT_EQ(kPasses * clip.packets.size(), pictures.size());
    for (const Entry& e : pictures) EXPECT_EQ(c.borrowed, e.borrowed) << e.timestamp;
    if (c.borrowed) {
      EXPECT_GT(rig.Decoder().FrameBufferCount(), 0u);
      EXPECT_LE(rig.Decoder().FrameBufferCount(), kBound);
    }
  }
}

// ---- alpha ------------------------------------------------------------------

TEST_F(VpxDecoderTest, Alpha_Vp9PicturesWithVp8CodedAlphaFallBackToVp8) {
  const Clip& pictures = CachedClip("vp9_vorbis");
  const Clip& alpha = CachedClip("vp8_alpha");
  const std::vector<PlaneSums> sums = LoadSums("vp9_vorbis.vpxmd5");
  const std::vector<PlaneSums> alphaSums = LoadSums("vp8_alpha.alpha.vpxmd5");
  Rig rig(VideoCodecVp9);
  for (size_t i = 0; i < 20; ++i) {
    rig.PushWithAlpha(pictures.packets[i], pictures.packets[i].timestamp, &alpha.packets[i].alpha);
  }
  rig.EndInput();
  rig.Drain();
  const std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_EQ(got.size(), 20u);
  for (size_t i = 0; i < got.size(); ++i) {
    ExpectPlanes(got[i], sums[i], "picture " + std::to_string(i));
    EXPECT_EQ(got[i].a, alphaSums[i].y) << i;
  }
}

// A first alpha frame that neither codec decodes settles nothing: the pictures
// come back with the next alpha key frame, and with the right codec.
TEST_F(VpxDecoderTest, Alpha_DamagedFirstAlphaFrameDecidesNothing) {
  const Clip& clip = CachedClip("vp9_alpha");
  const std::vector<PlaneSums> sums = LoadSums("vp9_alpha.vpxmd5");
  const std::vector<PlaneSums> alphaSums = LoadSums("vp9_alpha.alpha.vpxmd5");
  const Bytes garbage(200, 0xA5);
  Rig rig(VideoCodecVp9);
  rig.PushWithAlpha(clip.packets[0], clip.packets[0].timestamp, &garbage);
  for (size_t i = 1; i < 20; ++i) rig.Push(clip.packets[i]);
  rig.EndInput();
  rig.Drain();
  const std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_EQ(got.size(), 10u);  // 1 to 9 refer to an alpha key frame never decoded
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].timestamp, clip.packets[10 + i].timestamp);
    ExpectPlanes(got[i], sums[10 + i], "picture " + std::to_string(10 + i));
    EXPECT_EQ(got[i].a, alphaSums[10 + i].y) << i;
  }
}

TEST_F(VpxDecoderTest, Alpha_UndecodableAlphaLosesThatBlockOnly) {
  const Clip& clip = CachedClip("vp8_alpha");
  const Bytes garbage(64, 0x5A);
  Rig rig(VideoCodecVp8);
  std::vector<MediaTime> want;
  for (size_t i = 0; i < 10; ++i) {
    const Packet& p = clip.packets[i];
    rig.PushWithAlpha(p, p.timestamp, i == 4 ? &garbage : &p.alpha);
    if (i != 4) want.push_back(p.timestamp);
  }
  rig.EndInput();
  EXPECT_EQ(rig.Drain(), want);
}

// The alpha plane covers the part of the picture its own image covers; the
// rest is opaque, and a larger alpha image is read only where it overlaps.
struct AlphaSizeCase {
  const char* pictures;
  const char* alphaSource;  // its pictures serve as the alpha planes
};
class VpxAlphaSizeTest : public VpxDecoderTest, public ::testing::WithParamInterface<AlphaSizeCase> {};

TEST_P(VpxAlphaSizeTest, Alpha_OtherSizeCoversOverlapOnlyRestOpaque) {
  const Clip& pictures = CachedClip(GetParam().pictures);
  const Clip& source = CachedClip(GetParam().alphaSource);
  const size_t count = 10;
  std::vector<const Bytes*> alphaFrames;
  for (size_t i = 0; i < count; ++i) alphaFrames.push_back(&source.packets[i].frames[0]);
  const std::vector<RawPicture> alpha = ReferenceDecode(source.codec, alphaFrames);
  ASSERT_EQ(alpha.size(), count);
  Rig rig(pictures.codec);
  for (size_t i = 0; i < count; ++i) {
    rig.PushWithAlpha(pictures.packets[i], pictures.packets[i].timestamp, alphaFrames[i]);
  }
  rig.EndInput();
  rig.Drain();
  const std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_EQ(got.size(), count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t w = got[i].width, h = got[i].height;
    Bytes want(size_t(w) * h, 255);
    for (uint32_t r = 0; r < std::min(h, alpha[i].height); ++r) {
      for (uint32_t c = 0; c < std::min(w, alpha[i].width); ++c) {
        want[r * w + c] = alpha[i].y[r * alpha[i].width + c];
      }
    }
    EXPECT_TRUE(got[i].hasAlpha);
    EXPECT_EQ(got[i].a, Md5(want)) << i;
    EXPECT_TRUE(got[i].bgraMatchesReference) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VpxAlphaSizeTest,
                         ::testing::Values(AlphaSizeCase{"vp8_vorbis", "odd_size_vp8"},
                                           AlphaSizeCase{"odd_size_vp8", "vp8_vorbis"}),
                         [](const ::testing::TestParamInfo<AlphaSizeCase>& info) {
                           return std::string(info.param.pictures) + "_alpha_from_" +
                                  info.param.alphaSource;
                         });

// ---- sizes ------------------------------------------------------------------

TEST_F(VpxDecoderTest, SizeChange_FramesFollowEachPictureNotTheTrackHeader) {
  const Clip& large = CachedClip("vp8_vorbis");
  const Clip& small = CachedClip("odd_size_vp8");
  const std::vector<PlaneSums> largeSums = LoadSums("vp8_vorbis.vpxmd5");
  const std::vector<PlaneSums> smallSums = LoadSums("odd_size_vp8.vpxmd5");
  Rig rig(VideoCodecVp8, 30, 4, 4);
  std::vector<const Packet*> feed = Range(large, 0, 10);
  for (const Packet* p : Range(small, 0, 10)) feed.push_back(p);
  for (const Packet* p : Range(large, 10, 20)) feed.push_back(p);
  rig.FeedAndEnd(feed);
  rig.Drain();
  const std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_EQ(got.size(), 30u);
  for (size_t i = 0; i < 30; ++i) {
    const PlaneSums& want = i < 10 ? largeSums[i] : i < 20 ? smallSums[i - 10] : largeSums[i - 10];
    ExpectPlanes(got[i], want, "picture " + std::to_string(i));
  }
}

struct TinyCase {
  VideoCodec codec;
  uint32_t width, height;
};
class VpxTinyTest : public VpxDecoderTest, public ::testing::WithParamInterface<TinyCase> {};

TEST_P(VpxTinyTest, TinyPicture_DecodesAndConvertsInsideItsPlanes) {
  const TinyCase& c = GetParam();
  const std::vector<Bytes> frames = EncodeClip(c.codec, c.width, c.height, 3);
  ASSERT_FALSE(frames.empty());
  std::vector<const Bytes*> refs;
  std::vector<Packet> packets;
  for (size_t i = 0; i < frames.size(); ++i) {
    refs.push_back(&frames[i]);
    packets.push_back(PacketOf(frames[i], i * 40000000));
  }
  const std::vector<RawPicture> want = ReferenceDecode(c.codec, refs);
  Rig rig(c.codec);
  for (const Packet& p : packets) rig.Push(p);
  rig.EndInput();
  rig.Drain();
  const std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].width, c.width);
    EXPECT_EQ(got[i].height, c.height);
    EXPECT_EQ(got[i].y, Md5(want[i].y)) << i;
    EXPECT_EQ(got[i].u, Md5(want[i].u)) << i;
    EXPECT_EQ(got[i].v, Md5(want[i].v)) << i;
    EXPECT_TRUE(got[i].bgraMatchesReference) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VpxTinyTest,
                         ::testing::Values(TinyCase{VideoCodecVp8, 1, 1}, TinyCase{VideoCodecVp8, 2, 1},
                                           TinyCase{VideoCodecVp8, 1, 2}, TinyCase{VideoCodecVp8, 3, 3},
                                           TinyCase{VideoCodecVp9, 1, 1}, TinyCase{VideoCodecVp9, 2, 1},
                                           TinyCase{VideoCodecVp9, 5, 3}),
                         [](const ::testing::TestParamInfo<TinyCase>& info) {
                           return std::string(info.param.codec == VideoCodecVp8 ? "vp8_" : "vp9_") +
                                  std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

}  // namespace
