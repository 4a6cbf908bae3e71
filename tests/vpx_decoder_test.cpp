// VpxDecoder: late drops, flushes, the end of the stream and a seek after
// it, teardown, allocation failures, hostile input and construction.
//
// Fixtures are read through the demuxer layer directly and pushed as test
// blocks; a convert tap shows each decoded picture beside its conversion, and
// is how the tests know how far the threads have come without sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/vpx_rig.h"
#include "videoplayer/core/decode_threads.h"
#include "videoplayer/core/factories.h"
#include "videoplayer/vpx/vpx_video_decoder.h"

namespace {

using namespace vpxtest;

// ---- late pictures ----------------------------------------------------------

constexpr MediaTime kThreshold = 1000000000;  // 1 s
constexpr MediaTime Ms(uint64_t ms) { return ms * kNanosecondsPerMillisecond; }

struct LateCase {
  const char* name;
  VideoCodec codec;
  bool keyFrame;
  MediaTime timestamp;
  bool shown;
};
class VpxLateTest : public VpxDecoderTest, public ::testing::WithParamInterface<LateCase> {};

// The decode thread's test: a picture before the threshold is dropped unless
// it is a key frame at most 10 ms late.
TEST_P(VpxLateTest, DecodeThread_DropsLatePicturesButNearKeyFrames) {
  const LateCase& c = GetParam();
  const Clip& clip = CachedClip(c.codec == VideoCodecVp8   ? "vp8_vorbis"
                                : c.codec == VideoCodecAv1 ? "av1_vorbis"
                                                           : "vp9_vorbis");
  Rig rig(c.codec);
  rig.Decoder().SetSkipThreshold(kThreshold);
  rig.Push(clip.packets[0], kThreshold);  // on time: the key frame the case frame builds on
  rig.Push(clip.packets[c.keyFrame ? 0 : 1], c.timestamp);
  rig.EndInput();
  rig.Drain();
  std::vector<MediaTime> want{kThreshold};
  if (c.shown) want.push_back(c.timestamp);
  EXPECT_EQ(TimestampsOf(rig.Tap().Entries(), false), want);
}

INSTANTIATE_TEST_SUITE_P(
    Threshold, VpxLateTest,
    ::testing::Values(LateCase{"vp8_inter_1ns_late", VideoCodecVp8, false, 999999999, false},
                      LateCase{"vp8_key_10ms_late", VideoCodecVp8, true, 990000000, true},
                      LateCase{"vp8_key_10ms_1ns_late", VideoCodecVp8, true, 989999999, false},
                      LateCase{"vp8_inter_on_time", VideoCodecVp8, false, 1000000000, true},
                      LateCase{"vp9_inter_5ms_late", VideoCodecVp9, false, 995000000, false},
                      LateCase{"vp9_key_10ms_late", VideoCodecVp9, true, 990000000, true},
                      LateCase{"vp9_key_11ms_late", VideoCodecVp9, true, 989000000, false},
                      // dav1d's word on what it just decoded decides the grace.
                      LateCase{"av1_inter_1ns_late", VideoCodecAv1, false, 999999999, false},
                      LateCase{"av1_key_10ms_late", VideoCodecAv1, true, 990000000, true},
                      LateCase{"av1_key_10ms_1ns_late", VideoCodecAv1, true, 989999999, false},
                      LateCase{"av1_inter_on_time", VideoCodecAv1, false, 1000000000, true}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// A run of late pictures loses every other one, not all: a decoder that is
// behind for good still shows half its pictures, evenly spread.
TEST_F(VpxDecoderTest, DecodeThread_InARunOfLatePicturesEveryOtherIsShown) {
  const Clip& clip = CachedClip("vp9_vorbis");
  Rig rig(VideoCodecVp9);
  rig.Decoder().SetSkipThreshold(kThreshold);
  rig.Push(clip.packets[0], kThreshold);
  for (size_t i = 1; i <= 5; ++i) rig.Push(clip.packets[i], kThreshold - Ms(100) + Ms(i));
  rig.Push(clip.packets[6], kThreshold);  // on time again
  rig.Push(clip.packets[7], kThreshold - Ms(1));
  rig.EndInput();
  rig.Drain();
  // What the decode thread handed on (the convert thread may still skip a
  // late one of these when a newer one waits behind it).
  EXPECT_EQ(TimestampsOf(rig.Tap().Entries(), false),
            (std::vector<MediaTime>{kThreshold, kThreshold - Ms(98), kThreshold - Ms(96), kThreshold}));
  EXPECT_EQ(4u, rig.Decoder().GetDropCounts().byDecoder);
}

TEST_F(VpxDecoderTest, ZeroThreshold_NothingIsLate) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  rig.Decoder().SetSkipThreshold(0);
  rig.Push(clip.packets[0], 0);
  rig.Push(clip.packets[1], 0);
  rig.EndInput();
  EXPECT_EQ(rig.Drain(), (std::vector<MediaTime>{0, 0}));
}

// A picture too large for one core at the fastest plausible rate opens its
// codec only once the second block gives the spacing, and so the threads it
// needs; a stream that ends after one block opens with one thread at once.
TEST_F(VpxDecoderTest, Open_LargePictureWaitsForTheSecondBlockToChooseItsThreads) {
  if (DecodeThreadBudget::ForProcess().Available() == 0) GTEST_SKIP() << "no extra decode threads here";
  const Clip& clip = CachedClip("vp9_vorbis");
  {
    Rig rig(VideoCodecVp9, 30, 7680, 4320);  // 8K at 30 fps: four cores' worth
    rig.Push(clip.packets[0], 0);
    ASSERT_TRUE(WaitUntil([&] { return rig.Input().WaitersForTesting() == 1; })) << "never looked for a second";
    rig.Push(clip.packets[1], 33 * kNanosecondsPerMillisecond);
    ASSERT_TRUE(rig.WaitProcessed(2));
    EXPECT_GT(rig.Decoder().DecodeThreads(), 1u) << "opened without the spacing of the second block";
  }
  Rig alone(VideoCodecVp9, 30, 7680, 4320);
  alone.Push(clip.packets[0], 0);
  alone.EndInput();
  ASSERT_TRUE(alone.WaitProcessed(1));
  EXPECT_EQ(1u, alone.Decoder().DecodeThreads());
}

// Fills the pipeline: five pictures queued, the convert thread waiting for
// room before it takes the next, frames 5 to 8 in the YUV queue, the decode
// thread idle; then sets the skip threshold, when one is given.
void FillPipeline(Rig& rig, const Clip& clip, MediaTime skipThreshold = 0) {
  for (size_t i = 0; i < 9; ++i) rig.Push(clip.packets[i]);
  ASSERT_TRUE(rig.WaitProcessed(9));
  ASSERT_TRUE(rig.Tap().WaitFor(5));
  if (skipThreshold) rig.Decoder().SetSkipThreshold(skipThreshold);
}

// The convert thread's test: a late picture is skipped only while a newer
// one waits, so the last one is still converted.
TEST_F(VpxDecoderTest, ConvertThread_SkipsLatePictureOnlyWhenNewerWaits) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  FillPipeline(rig, clip, 60 * kThreshold);
  rig.EndInput();
  std::vector<MediaTime> want;
  for (size_t i : {0, 1, 2, 3, 4, 8}) want.push_back(clip.packets[i].timestamp);
  EXPECT_EQ(rig.Drain(), want);
  const std::vector<Entry> entries = rig.Tap().Pictures();
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_FALSE(entries[5].converted);
  EXPECT_FALSE(entries[6].converted);
  EXPECT_FALSE(entries[7].converted);
  EXPECT_TRUE(entries[8].converted);
}

// Pictures nobody reads are queued as headers alone, unconverted, and in
// order; once wanted again the next ones carry their converted pixels.
TEST_F(VpxDecoderTest, PicturesNotWanted_QueuedWithoutPixelsUntilWantedAgain) {
  const Clip& clip = CachedClip("vp9_vorbis");
  Rig rig(VideoCodecVp9);
  rig.Decoder().SetPicturesWanted(false);
  for (size_t i = 0; i < 4; ++i) rig.Push(clip.packets[i]);
  for (size_t i = 0; i < 4; ++i) {
    PictureQueue::Handle picture = rig.Pictures().Pop();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->timestamp, clip.packets[i].timestamp);
    EXPECT_EQ(picture->pixels, nullptr) << i;
  }
  // Headers only: no frame holds room for pixels.
  EXPECT_LT(vell::GetTagUsage("VideoFrame").liveBytes, uint64_t{4096});
  VideoColour colour;
  EXPECT_TRUE(rig.Decoder().GetPictureColour(&colour));
  rig.Decoder().SetPicturesWanted(true);
  rig.FeedAndEnd(Range(clip, 4, 10));
  size_t withPixels = 0;
  while (PictureQueue::Handle picture = rig.Pictures().Pop()) {
    EXPECT_NE(picture->pixels, nullptr);
    withPixels++;
  }
  EXPECT_EQ(withPixels, 6u);
  const std::vector<Entry> entries = rig.Tap().Pictures();
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_TRUE(entries.back().bgraMatchesReference);
}

// ---- flushes, seeks and the end ---------------------------------------------

TEST_F(VpxDecoderTest, FlushMarker_EmptiesBothQueuesAndResetsThreshold) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  FillPipeline(rig, clip, 60 * kThreshold);
  rig.PushMarker();
  ASSERT_TRUE(rig.Tap().WaitForMarkers(1));
  EXPECT_EQ(rig.Pictures().Count(), 0u);
  // Had the threshold stayed, both would be dropped as late.
  rig.Push(clip.packets[0], 0);
  rig.Push(clip.packets[1], 40000000);
  rig.EndInput();
  EXPECT_EQ(rig.Drain(), (std::vector<MediaTime>{0, 40000000}));
}

TEST_F(VpxDecoderTest, FlushMarker_WithoutMemoryForItStillFlushes) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  FillPipeline(rig, clip);
  vell::FailAllocationsWithTag("VpxDecoder::YuvFrame");
  rig.PushMarker();
  ASSERT_TRUE(rig.Tap().WaitForMarkers(1));
  vell::ClearAllocationFailures();
  EXPECT_EQ(rig.Pictures().Count(), 0u);
  rig.Push(clip.packets[0], 0);
  rig.EndInput();
  EXPECT_EQ(rig.Drain(), std::vector<MediaTime>{0});
}

TEST_F(VpxDecoderTest, BeforeSeekTarget_DecodedNotShownAndResetsThreshold) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  rig.Decoder().SetSkipThreshold(60 * kThreshold);
  rig.Push(clip.packets[0], 0, true);
  rig.Push(clip.packets[1], 40000000);  // an inter frame: it needs the one before
  rig.EndInput();
  EXPECT_EQ(rig.Drain(), std::vector<MediaTime>{40000000});
  ASSERT_EQ(rig.Tap().Pictures().size(), 1u);
  EXPECT_EQ(rig.Tap().Pictures()[0].y, LoadSums("vp8_vorbis.vpxmd5")[1].y);
}

// After the end both threads wait for the input to reopen; a seek (the
// parser's flush and marker, the controller's flush of the pictures) is then
// served by the same threads, as often as it comes.
TEST_F(VpxDecoderTest, SeekAfterEnd_SameDecoderPlaysTheNewPosition) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  std::vector<MediaTime> want;
  for (const Packet* p : Range(clip, 0, 10)) want.push_back(p->timestamp);
  rig.FeedAndEnd(Range(clip, 0, 10));
  EXPECT_EQ(rig.Drain(), want);
  EXPECT_TRUE(rig.Pictures().IsStopped());
  for (MediaTime round = 1; round <= 2; ++round) {
    const MediaTime offset = round * 10 * kThreshold;
    rig.Input().Flush();
    rig.Pictures().Flush();
    rig.PushMarker();
    rig.FeedAndEnd(Range(clip, 0, 10), offset);
    std::vector<MediaTime> again;
    for (MediaTime t : want) again.push_back(t + offset);
    EXPECT_EQ(rig.Drain(), again) << "round " << round;
  }
}

TEST_F(VpxDecoderTest, EndOfInput_StopsPictureQueueAfterEveryPicture) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  for (const Packet* p : Range(clip, 0, 3)) rig.Push(*p);
  rig.EndInput();
  EXPECT_EQ(rig.Drain().size(), 3u);
  EXPECT_TRUE(rig.Pictures().IsStopped());
  EXPECT_FALSE(rig.Pictures().Pop());
}

// ---- teardown ---------------------------------------------------------------

// Runs `destroy` on a thread of its own. A teardown that does not return
// within the bound (a thread that is never woken) fails the test at once
// rather than holding it until the runner's timeout; the process then ends
// there, since the stuck thread still uses the rig. The bound is no timing
// goal: a teardown takes milliseconds, even under the sanitizers.
void ExpectReturns(const char* what, const std::function<void()>& destroy) {
  constexpr auto kBound = std::chrono::seconds(20);
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread thread([&] {
    destroy();
    returned.set_value();
  });
  if (done.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << what << " has not returned after 20 s: a thread of the decoder is never woken";
    std::fflush(stdout);
    std::_Exit(1);
  }
  thread.join();
}

TEST_F(VpxDecoderTest, Destroy_WhileBothThreadsBlockOnFullQueuesReturns) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  // 5 queued pictures, 5 YUV frames, 1 block held by the decode thread
  // waiting for room, 2 in the input.
  for (size_t i = 0; i < 13; ++i) rig.Push(clip.packets[i]);
  ASSERT_TRUE(rig.WaitProcessed(10));
  ASSERT_TRUE(rig.Tap().WaitFor(5));
  // The input is open: no thread may be waiting on it.
  ExpectReturns("the decoder's destruction", [&] { rig.DestroyDecoderOnly(); });
}

TEST_F(VpxDecoderTest, Destroy_AfterEndWhileWaitingForSeekReturns) {
  const Clip& clip = CachedClip("vp9_vorbis");
  Rig rig(VideoCodecVp9);
  rig.FeedAndEnd(Range(clip, 0, 3));
  rig.Drain();
  ExpectReturns("the decoder's destruction", [&] { rig.DestroyDecoderOnly(); });
}

TEST_F(VpxDecoderTest, Destroy_WhileDecodeThreadWaitsOnInputReturnsOnceInputCloses) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  rig.Push(clip.packets[0]);
  ASSERT_TRUE(rig.Tap().WaitFor(1));
  ExpectReturns("the input's close and the decoder's destruction", [&] { rig.Destroy(); });
}

// ---- allocation failures ----------------------------------------------------

class VpxAllocationTest : public VpxDecoderTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(VpxAllocationTest, FrameAllocationFailure_LosesThatPictureOnly) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  vell::FailAllocationsWithTag(GetParam());
  rig.Push(clip.packets[0]);
  ASSERT_TRUE(rig.WaitProcessed(1));
  if (std::string(GetParam()) == "VideoFrame") {
    ASSERT_TRUE(rig.Tap().WaitFor(1));
  }
  vell::ClearAllocationFailures();
  std::vector<MediaTime> want;
  for (const Packet* p : Range(clip, 1, 10)) want.push_back(p->timestamp);
  rig.FeedAndEnd(Range(clip, 1, 10));
  EXPECT_EQ(rig.Drain(), want);
  const std::vector<PlaneSums> sums = LoadSums("vp8_vorbis.vpxmd5");
  const std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_FALSE(got.empty());
  ExpectPlanes(got.back(), sums[9], "picture 9");
}

INSTANTIATE_TEST_SUITE_P(Tags, VpxAllocationTest,
                         ::testing::Values("VpxDecoder::YuvFrame", "VideoFrame"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "VideoFrame" ? "VideoFrame" : "YuvFrame";
                         });

// ---- hostile input ----------------------------------------------------------

class VpxHostileTest : public VpxDecoderTest, public ::testing::WithParamInterface<VideoCodec> {};

// Junk, truncated frames and inter frames without their key frame never
// crash; the pictures after the next key frame are right again.
TEST_P(VpxHostileTest, HostileFrames_NeverCrashAndRecoverAtNextKeyFrame) {
  const VideoCodec codec = GetParam();
  const std::string name = codec == VideoCodecVp8   ? "vp8_vorbis"
                           : codec == VideoCodecAv1 ? "av1_vorbis"
                                                    : "vp9_vorbis";
  const Clip& clip = CachedClip(name);
  const std::vector<PlaneSums> sums = LoadSums(name + ".vpxmd5");
  std::mt19937 random(7);
  std::vector<Packet> junk;
  for (uint32_t size : {1u, 3u, 10u, 17u, 100u, 1000u, 5000u}) {
    Bytes bytes(size);
    for (uint8_t& b : bytes) b = uint8_t(random());
    junk.push_back(PacketOf(bytes, 0));
  }
  const Bytes& key = clip.packets[0].frames[0];
  for (size_t cut : {size_t(1), size_t(3), size_t(10), key.size() / 2}) {
    junk.push_back(PacketOf(Bytes(key.begin(), key.begin() + ptrdiff_t(cut)), 0));
  }
  Packet empty;
  empty.frames.emplace_back();  // a laced frame of 0 bytes
  junk.push_back(empty);
  Rig rig(codec);
  for (const Packet& p : junk) rig.Push(p, 0);
  for (const Packet* p : Range(clip, 5, 20)) rig.Push(*p);  // 5 to 9 lack their key frame
  rig.EndInput();
  rig.Drain();
  std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_GE(got.size(), 10u);
  got.erase(got.begin(), got.end() - 10);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(got[i].timestamp, clip.packets[10 + i].timestamp);
    ExpectPlanes(got[i], sums[10 + i], "picture " + std::to_string(10 + i));
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VpxHostileTest,
                         ::testing::Values(VideoCodecVp8, VideoCodecVp9, VideoCodecAv1),
                         [](const ::testing::TestParamInfo<VideoCodec>& info) {
                           return std::string(info.param == VideoCodecVp8   ? "vp8"
                                              : info.param == VideoCodecAv1 ? "av1"
                                                                            : "vp9");
                         });

TEST_F(VpxDecoderTest, GarbagePayload_DamagedFramesNeverCrashAndKeyFramesRecover) {
  const Clip& clip = CachedClip("garbage_payload");
  const std::vector<PlaneSums> sums = LoadSums("vp8_vorbis.vpxmd5");
  Rig rig(VideoCodecVp8);
  rig.FeedAndEnd(All(clip));
  rig.Drain();
  std::map<MediaTime, Entry> byTime;
  for (const Entry& e : rig.Tap().Pictures()) byTime[e.timestamp] = e;
  // Damage hits pictures 2 and 10 (a key frame); 20 is the next key frame.
  for (size_t i : {size_t(0), size_t(1), size_t(20), size_t(35), size_t(49)}) {
    ASSERT_EQ(byTime.count(clip.packets[i].timestamp), 1u) << i;
    ExpectPlanes(byTime[clip.packets[i].timestamp], sums[i], "picture " + std::to_string(i));
  }
}

TEST_F(VpxDecoderTest, SeekWithoutKeyFrame_RecoversAtNextKeyFrame) {
  const Clip& clip = CachedClip("vp8_vorbis");
  const std::vector<PlaneSums> sums = LoadSums("vp8_vorbis.vpxmd5");
  Rig rig(VideoCodecVp8);
  for (const Packet* p : Range(clip, 0, 5)) rig.Push(*p);
  ASSERT_TRUE(rig.Tap().WaitFor(5));
  rig.PushMarker();
  for (const Packet* p : Range(clip, 15, 25)) rig.Push(*p);
  rig.EndInput();
  rig.Drain();
  std::map<MediaTime, Entry> byTime;
  for (const Entry& e : rig.Tap().Pictures()) byTime[e.timestamp] = e;
  for (size_t i = 20; i < 25; ++i) {
    ASSERT_EQ(byTime.count(clip.packets[i].timestamp), 1u) << i;
    ExpectPlanes(byTime[clip.packets[i].timestamp], sums[i], "picture " + std::to_string(i));
  }
}

// ---- construction -----------------------------------------------------------

TEST_F(VpxDecoderTest, CreateVideoDecoder_MakesDecodersForVp8Vp9AndAv1Only) {
  struct Case {
    int32_t codec;
    bool made;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, true}, Case{4, false}}) {
    VideoMetadata metadata;
    metadata.codec = VideoCodec(c.codec);
    EncodedFrameQueue input(30);
    IVideoDecoder* decoder = CreateVideoDecoder(metadata, input);
    EXPECT_EQ(decoder != nullptr, c.made) << c.codec;
    if (!decoder) continue;
    EXPECT_EQ(decoder->GetError(), VideoDecoderErrorNone);
    EXPECT_NE(decoder->GetFrameQueue(), nullptr);
    input.Stop();
    KivDelete(decoder);
  }
}

TEST_F(VpxDecoderTest, CreateVideoDecoder_NullWhenItCannotBeAllocated) {
  for (const auto& c : {std::make_pair(VideoCodecVp9, "CreateVideoDecoder/VpxDecoder"),
                        std::make_pair(VideoCodecAv1, "CreateVideoDecoder/Av1Decoder")}) {
    VideoMetadata metadata;
    metadata.codec = c.first;
    EncodedFrameQueue input(30);
    vell::FailAllocationsWithTag(c.second);
    EXPECT_EQ(CreateVideoDecoder(metadata, input), nullptr) << c.second;
    vell::ClearAllocationFailures();
  }
}

TEST_F(VpxDecoderTest, UnsupportedCodec_ReportsErrorAndRunsNoThread) {
  Rig rig(VideoCodecUnknown);
  EXPECT_EQ(rig.Decoder().GetError(), VideoDecoderErrorUnsupported);
  EXPECT_FALSE(rig.Pictures().IsStopped());
  EXPECT_EQ(rig.Pictures().Count(), 0u);
}

TEST_F(VpxDecoderTest, Threads_RunInsideTheirNamedZones) {
  vell::StartTrace();
  {
    Rig rig(VideoCodecVp8);
    rig.Destroy();
  }
  EXPECT_EQ(vell::CountTraceZones("VpxDecoder::DecodeThread"), 1);
  EXPECT_EQ(vell::CountTraceZones("VpxDecoder::ConvertThread"), 1);
  vell::StopTrace((::testing::TempDir() + "vpx_decoder_trace.json").c_str());
}

}  // namespace

// A decoder that can produce nothing must say so; otherwise its owner waits
// for pictures that never come.
TEST_F(VpxDecoderTest, ThreadCannotStart_ReportsItAndLeavesThePictureQueueStopped) {
  vell::FailAllocationsWithTag("KivThread::params");
  {
    Rig rig(VideoCodecVp8);
    EXPECT_EQ(rig.Decoder().GetError(), VideoDecoderErrorCannotStart);
    EXPECT_TRUE(rig.Pictures().IsStopped());
  }
  vell::ClearAllocationFailures();
  // The second thread's start fails after the first one ran: that one ends.
  bool secondFailed = false;
  for (uint64_t n = 2; n <= 4 && !secondFailed; ++n) {
    vell::FailNthAllocation(n);
    Rig rig(VideoCodecVp8);
    vell::ClearAllocationFailures();
    if (rig.Decoder().GetError() == 0) continue;
    secondFailed = true;
    EXPECT_EQ(rig.Decoder().GetError(), VideoDecoderErrorCannotStart);
    EXPECT_TRUE(rig.Pictures().IsStopped());
    EXPECT_EQ(rig.Pictures().Pop().Get(), nullptr);
  }
  EXPECT_TRUE(secondFailed);
}

// ---- queue depths -------------------------------------------------------------

// Large pictures get short queues, so that a player's decoded frames stay
// near a budget; small ones keep the full depth of 5.
TEST(VpxQueueDepth, PictureSize_ChoosesDepthOfEachQueue) {
  struct Case {
    uint32_t width, height, shift;
    uint32_t pictures, yuvFrames;
  };
  const Case cases[] = {
      {320, 240, 1, 5, 5},   {1280, 720, 1, 4, 5}, {1920, 1080, 1, 2, 4},
      {1920, 1080, 0, 2, 2}, {3840, 2160, 1, 2, 2}, {7680, 4320, 1, 2, 2},
  };
  for (const Case& c : cases) {
    YuvShape shape;
    shape.width = c.width;
    shape.height = c.height;
    shape.chromaShiftX = shape.chromaShiftY = c.shift;
    EXPECT_EQ(VideoDecoder::PictureQueueDepth(c.width, c.height), c.pictures) << c.width << "x" << c.height;
    EXPECT_EQ(VideoDecoder::YuvQueueDepth(shape, 1), c.yuvFrames) << c.width << "x" << c.height << " shift " << c.shift;
    // A codec with threads keeps at least 3 in flight.
    EXPECT_EQ(VideoDecoder::YuvQueueDepth(shape, 4), std::max(c.yuvFrames, 3u)) << c.width << "x" << c.height;
    // Unconverted pictures: the most of their headers, the least YUV frames.
    EXPECT_EQ(VideoDecoder::PictureQueueDepth(c.width, c.height, false), 5u) << c.width << "x" << c.height;
    EXPECT_EQ(VideoDecoder::YuvQueueDepth(shape, 1, false), 2u) << c.width << "x" << c.height;
    EXPECT_EQ(VideoDecoder::YuvQueueDepth(shape, 4, false), 3u) << c.width << "x" << c.height;
  }
  EXPECT_EQ(PooledQueueDepth(0, 1 << 20, 2, 5), 5u);
}

// A VP8 key frame may declare up to 16383 x 16383; libvpx would allocate
// about 2 GiB for that before the picture could be refused (a fuzzed file
// did), so such a frame is not handed to libvpx at all.
TEST(VpxCodec, Decode_KeyFrameLargerThanAnyPictureShownIsRefusedBeforeDecoding) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Bytes key = clip.packets[0].frames[0];
  ASSERT_GE(key.size(), 10u);
  ASSERT_EQ(key[3], 0x9d);  // the key frame's start code
  VpxCodec codec;
  ASSERT_TRUE(codec.Open(VideoCodecVp8));
  EXPECT_TRUE(codec.Decode(key.data(), uint32_t(key.size())));
  const uint8_t huge[] = {0xff, 0x3f, 0xff, 0x3f};  // 16383 x 16383, no scaling
  std::copy(std::begin(huge), std::end(huge), key.begin() + 6);
  EXPECT_FALSE(codec.Decode(key.data(), uint32_t(key.size())));
}

// A seek's catch-up (the pictures from the key frame to the target, decoded
// and not shown) of a large VP9 picture runs on threads from the budget,
// which the codec holds until the next key frame it shows and then gives
// back; every picture is the one decoded on the codec's own thread. The
// track says 4K; the pictures are the fixture's (key frames at 0 and 10,
// 403 ms).
TEST_F(VpxDecoderTest, SeekCatchUp_LargeVp9PictureDecodesOnBudgetThreadsUntilTheNextKeyFrame) {
  DecodeThreadBudget& budget = DecodeThreadBudget::ForProcess();
  if (budget.Available() < 3) GTEST_SKIP() << "fewer than three extra decode threads here";
  const Clip& clip = CachedClip("vp9_vorbis");
  ASSERT_GT(clip.packets.size(), 12u);
  const uint32_t available = budget.Available();
  auto run = [&](Rig& rig, uint32_t* catchUpThreads) {
    rig.PushMarker();  // a seek: its key frame comes next, the target is picture 4
    for (size_t i = 0; i < 7; ++i) rig.Push(clip.packets[i], clip.packets[i].timestamp, i < 4);
    EXPECT_TRUE(rig.WaitProcessed(8));
    *catchUpThreads = rig.Decoder().DecodeThreads();
    for (size_t i = 7; i < 13; ++i) rig.Push(clip.packets[i]);
    rig.EndInput();
    return rig.Drain();
  };
  uint32_t ownThreads = 0, catchUpThreads = 0;
  Rig own(VideoCodecVp9);
  const std::vector<MediaTime> ownShown = run(own, &ownThreads);
  Rig large(VideoCodecVp9, 30, 3840, 2160);
  const std::vector<MediaTime> largeShown = run(large, &catchUpThreads);
  EXPECT_EQ(1u, ownThreads);
  EXPECT_EQ(4u, catchUpThreads);
  EXPECT_EQ(1u, large.Decoder().DecodeThreads()) << "the catch-up threads outlived the next key frame";
  EXPECT_EQ(available, budget.Available());
  ASSERT_EQ(ownShown.size(), 9u);
  EXPECT_EQ(ownShown, largeShown);
  const std::vector<Entry> want = own.Tap().Pictures(), got = large.Tap().Pictures();
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(want[i].y == got[i].y && want[i].u == got[i].u && want[i].v == got[i].v) << "picture " << i;
  }
}
