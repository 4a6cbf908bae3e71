// VorbisDecoder: what the decoded audio is, the start markers around flushes,
// the header stage, shutdown, the end of input and a seek after it, channel
// count mismatches and frames that cannot be allocated.
//
// The Vorbis packets are made here with libvorbisenc from generated tones, so
// every test knows its input exactly and needs no container parser. Encoded
// frames carry synthetic timestamps (one per packet, all distinct) because
// the decoder only passes them through: a PcmFrame's timestamp names the
// packet it came from.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/vorbis_rig.h"

namespace {

using namespace vorbistest;

// ---------------------------------------------------------------------------

TEST_F(VorbisDecoderTest, Decode_StereoToneGivesLeftAndRightAtTheirFrequenciesLevelsAndLength) {
  vell::StartTrace();
  Rig& r = MakeRig(StereoTone());
  r.Start();
  std::vector<Pcm> frames = r.PushAllAndDrain();
  EXPECT_TRUE(r.Output().IsStopped());

  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].IsMarker());
  EXPECT_EQ(VorbisStream::Timestamp(0), frames[0].timestamp);
  EXPECT_EQ(1u, Markers(frames).size());
  std::vector<Pcm> audio = AudioOnly(frames);
  MediaTime previous = 0;
  int64_t total = 0;
  for (const Pcm& f : audio) {
    EXPECT_EQ(2, f.channels);
    EXPECT_GE(f.timestamp, previous);
    EXPECT_EQ(0u, (f.timestamp - kFirstTimestamp) % kPacketSpacing) << "not a packet's timestamp";
    previous = f.timestamp;
    total += f.samples;
  }
  EXPECT_LE(std::llabs(total - r.stream.sampleCount), r.stream.longBlock) << total;

  const std::vector<double> left = Channel(audio, 0), right = Channel(audio, 1);
  const size_t begin = 12000, end = 84000;  // 0.25 s to 1.75 s: away from the edges
  ASSERT_GE(left.size(), end);
  EXPECT_NEAR(440.0, ZeroCrossingFrequency(left, begin, end, 48000), 0.5);
  EXPECT_NEAR(660.0, ZeroCrossingFrequency(right, begin, end, 48000), 0.5);
  EXPECT_NEAR(0.5, AmplitudeAt(left, begin, end, 440, 48000), 0.01);
  EXPECT_NEAR(0.25, AmplitudeAt(right, begin, end, 660, 48000), 0.01);
  EXPECT_LT(AmplitudeAt(left, begin, end, 660, 48000), 0.005) << "right tone on the left";
  EXPECT_LT(AmplitudeAt(right, begin, end, 440, 48000), 0.005) << "left tone on the right";

  rig.reset();
  EXPECT_EQ(1, vell::CountTraceZones("VorbisDecoder::DecodeThread"));
  vell::StopTrace((testing::TempDir() + "vorbis_decoder_trace.json").c_str());
}

TEST_F(VorbisDecoderTest, Decode_LacedFramesGiveTheSameSamplesAsSinglePackets) {
  const std::vector<Pcm> single = AudioOnly(Reference(StereoTone()));
  Rig& r = MakeRig(StereoTone());
  r.Start();
  r.Push(0, r.stream.packets.size(), 0, 3);
  r.input.Stop();
  std::vector<Pcm> frames;
  PopToEnd(r.Output(), frames);
  std::vector<int16_t> a, b;
  for (const Pcm& f : single) a.insert(a.end(), f.data.begin(), f.data.end());
  for (const Pcm& f : AudioOnly(frames)) b.insert(b.end(), f.data.begin(), f.data.end());
  EXPECT_EQ(a, b);
}

// Packets that libvorbis rejects or misreads (bit flips, truncation, garbage,
// empty ones) are skipped or decode to noise; the stream still ends cleanly
// with well-formed frames.
TEST_F(VorbisDecoderTest, Decode_CorruptPacketsAreSkippedAndTheStreamEnds) {
  VorbisStream corrupt = StereoTone();
  uint32_t seed = 777;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (size_t i = 1; i < corrupt.packets.size(); ++i) {
    std::vector<uint8_t>& p = corrupt.packets[i];
    if (i % 17 == 0) {
      p.clear();
    } else if (i % 13 == 0) {
      p.resize(next() % 300);
      for (uint8_t& b : p) b = uint8_t(next());
    } else if (i % 11 == 5) {
      p.resize(p.size() / 2);
    } else if (i % 7 == 3) {
      for (int k = 0; k < 8; ++k) p[next() % p.size()] ^= uint8_t(1 + next() % 255);
    }
  }
  Rig& r = MakeRig(corrupt);
  r.Start();
  std::vector<Pcm> frames = r.PushAllAndDrain();
  EXPECT_TRUE(r.Output().IsStopped());
  std::vector<Pcm> audio = AudioOnly(frames);
  EXPECT_GT(audio.size(), corrupt.packets.size() / 2);
  for (const Pcm& f : audio) {
    EXPECT_EQ(2, f.channels);
    EXPECT_GT(f.samples, 0);
    EXPECT_LE(f.samples, corrupt.longBlock * 2);
  }
  rig.reset();  // before `corrupt` goes
}

// Start markers: after the start and after each flush marker, stamped with
// the first packet that decoded; packets before the seek target give nothing.
struct Segment {
  bool flushBefore;  // a flush marker precedes the segment
  size_t first, last, flaggedBelow;
};
struct MarkerCase {
  const char* name;
  std::vector<Segment> segments;
  std::vector<size_t> markerPackets;  // expected start markers, by packet
};

class StartMarkers : public VorbisDecoderTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(StartMarkers, FirstFrameAfterStartAndEachFlushIsAMarkerOfTheFirstDecodedPacket) {
  const MarkerCase& c = GetParam();
  Rig& r = MakeRig(StereoTone());
  r.Start();
  std::vector<Pcm> frames;
  std::vector<size_t> segmentStart;  // index into frames where each segment's output begins
  for (const Segment& s : c.segments) {
    segmentStart.push_back(frames.size());
    if (s.flushBefore) r.PushFlushMarker();
    r.Push(s.first, s.last, s.flaggedBelow);
    // Everything decoded so far is taken before the next flush can drop it.
    const size_t last = std::min(s.last, r.stream.packets.size());
    if (last > std::max(s.first, s.flaggedBelow) + 1) {
      PopUntil(r.Output(), VorbisStream::Timestamp(last - 1), frames);
    }
  }
  r.input.Stop();
  PopToEnd(r.Output(), frames);
  segmentStart.push_back(frames.size());

  std::vector<MediaTime> expected;
  for (size_t p : c.markerPackets) expected.push_back(VorbisStream::Timestamp(p));
  EXPECT_EQ(expected, Markers(frames));
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].IsMarker());
  MediaTime since = 0;
  for (const Pcm& f : frames) {
    if (f.IsMarker()) since = f.timestamp;
    EXPECT_GE(f.timestamp, since) << "audio older than its marker";
  }
  for (size_t k = 0; k < c.segments.size(); ++k) {
    const Segment& s = c.segments[k];
    for (size_t i = segmentStart[k]; i < segmentStart[k + 1]; ++i) {
      const Pcm& f = frames[i];
      bool flagged = f.timestamp >= VorbisStream::Timestamp(s.first) &&
                     f.timestamp < VorbisStream::Timestamp(s.flaggedBelow);
      EXPECT_FALSE(!f.IsMarker() && flagged) << "audio of a packet before the target: " << f.timestamp;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    VorbisDecoder, StartMarkers,
    ::testing::Values(
        MarkerCase{"StartOnly", {{false, 0, kEnd, 0}}, {0}},
        MarkerCase{"SeekForwardPastFlaggedPackets", {{false, 0, 40, 0}, {true, 60, kEnd, 70}}, {0, 70}},
        MarkerCase{"SeekBackward", {{false, 0, 50, 0}, {true, 10, 30, 20}}, {0, 20}},
        MarkerCase{"TwoFlushesInARow", {{false, 0, 20, 0}, {true, 0, 0, 0}, {true, 30, kEnd, 0}}, {0, 30}},
        MarkerCase{"OnlyFlaggedAfterFlush", {{false, 0, 20, 0}, {true, 30, 40, 40}}, {0}},
        MarkerCase{"FlushBeforeAnyAudio", {{true, 5, kEnd, 0}}, {5}},
        MarkerCase{"FlaggedFromTheStart", {{false, 0, kEnd, 12}}, {12}}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

// The header stage: anything but three valid headers is error 1, no thread.
struct HeaderCase {
  const char* name;
  void (*spoil)(AudioMetadata&);
};

class HeaderStage : public VorbisDecoderTest, public ::testing::WithParamInterface<HeaderCase> {};

void Replace(CodecInitializationData& item, std::vector<uint8_t> bytes) {
  item.Assign(bytes.data(), uint32_t(bytes.size()));
}
std::vector<uint8_t> Bytes(const CodecInitializationData& item) {
  return std::vector<uint8_t>(item.data, item.data + item.size);
}

TEST_P(HeaderStage, InvalidHeadersGiveErrorOneAndNoThread) {
  Rig& r = MakeRig(StereoTone());
  GetParam().spoil(r.metadata);
  const uint64_t threadsBefore = vell::GetTagUsage("KivThread::params").totalAllocations;
  r.decoder = KivNew<VorbisDecoder>("Test/VorbisDecoder", "vorbis_decoder_test", __LINE__,
                                    r.metadata, r.input);
  ASSERT_NE(nullptr, r.decoder);
  EXPECT_EQ(AudioDecoderErrorUnsupported, r.decoder->GetError());
  EXPECT_STREQ("audio codec is not supported", AudioDecoderErrorText(r.decoder->GetError()));
  EXPECT_EQ(threadsBefore, vell::GetTagUsage("KivThread::params").totalAllocations);
  r.Push(0, 5);
  EXPECT_EQ(5u, r.input.Count()) << "something consumes the input";
  EXPECT_FALSE(r.Output().IsStopped());
  EXPECT_EQ(0u, r.Output().Count());
}

INSTANTIATE_TEST_SUITE_P(
    VorbisDecoder, HeaderStage,
    ::testing::Values(
        HeaderCase{"NoHeaders", [](AudioMetadata& m) { for (auto& h : m.codecData) h.Clear(); }},
        HeaderCase{"IdentificationOnly", [](AudioMetadata& m) { m.codecData[1].Clear(); m.codecData[2].Clear(); }},
        HeaderCase{"NoSetupHeader", [](AudioMetadata& m) { m.codecData[2].Clear(); }},
        HeaderCase{"SetupHeaderTruncated", [](AudioMetadata& m) {
          std::vector<uint8_t> b = Bytes(m.codecData[2]);
          b.resize(b.size() / 2);
          Replace(m.codecData[2], b);
        }},
        HeaderCase{"SetupHeaderCodebookSyncBroken", [](AudioMetadata& m) {
          std::vector<uint8_t> b = Bytes(m.codecData[2]);
          b[8] ^= 0xff;  // after the packet type, "vorbis" and the codebook count
          Replace(m.codecData[2], b);
        }},
        HeaderCase{"IdentificationNotVorbis", [](AudioMetadata& m) {
          std::vector<uint8_t> b = Bytes(m.codecData[0]);
          b[1] = 'X';
          Replace(m.codecData[0], b);
        }},
        HeaderCase{"SetupBeforeComment", [](AudioMetadata& m) {
          std::vector<uint8_t> comment = Bytes(m.codecData[1]);
          Replace(m.codecData[1], Bytes(m.codecData[2]));
          Replace(m.codecData[2], comment);
        }},
        HeaderCase{"TrackWithoutChannels", [](AudioMetadata& m) { m.channels = 0; }},
        HeaderCase{"TrackWithTooManyChannels", [](AudioMetadata& m) { m.channels = 0x80000000u; }},
        HeaderCase{"CodecNotVorbis", [](AudioMetadata& m) { m.codec = AudioCodecUnknown; }}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST_F(VorbisDecoderTest, CreateAudioDecoder_NonVorbisTrackGivesNoDecoder) {
  Rig& r = MakeRig(StereoTone());
  r.metadata.codec = AudioCodecUnknown;
  EXPECT_EQ(nullptr, CreateAudioDecoder(r.metadata, r.input));
}

TEST_F(VorbisDecoderTest, Create_ThreadThatCannotStartLeavesErrorOne) {
  Rig& r = MakeRig(StereoTone());
  vell::FailAllocationsWithTag("KivThread::params");
  r.decoder = CreateAudioDecoder(r.metadata, r.input);
  vell::ClearAllocationFailures();
  ASSERT_NE(nullptr, r.decoder);
  EXPECT_EQ(AudioDecoderErrorUnsupported, r.decoder->GetError());
}

// Shutdown returns wherever the thread is waiting.
enum class Waiting { OnFullOutput, OnEmptyInput, AfterEndOfInput };

std::string WaitingName(Waiting waiting) {
  switch (waiting) {
    case Waiting::OnFullOutput: return "OnFullOutput";
    case Waiting::OnEmptyInput: return "OnEmptyInput";
    case Waiting::AfterEndOfInput: return "AfterEndOfInput";
  }
  return "";
}

class Destroy : public VorbisDecoderTest, public ::testing::WithParamInterface<Waiting> {};

TEST_P(Destroy, ReturnsWhereverTheThreadWaits) {
  Rig& r = MakeRig(StereoTone());
  r.Start();
  switch (GetParam()) {
    case Waiting::OnFullOutput:
      r.PushAll();
      // Packet 0 yields only the marker, packets 1..29 one frame each: the
      // queue is full once packet 29 is done, and packet 30's push waits.
      ASSERT_TRUE(r.counter.WaitFor(30));
      EXPECT_EQ(30u, r.Output().Count());
      EXPECT_TRUE(r.Output().IsFull());
      // The input stays open and full of packets: only the decoder's own
      // Stop of its output wakes the thread.
      KivDelete(r.decoder);
      r.decoder = nullptr;
      break;
    case Waiting::OnEmptyInput: {
      r.Push(0, 5);
      std::vector<Pcm> frames;
      PopUntil(r.Output(), VorbisStream::Timestamp(4), frames);
      break;
    }
    case Waiting::AfterEndOfInput: {
      r.Push(0, 5);
      r.input.Stop();
      std::vector<Pcm> frames;
      PopToEnd(r.Output(), frames);
      break;
    }
  }
  rig.reset();  // input stopped (CloseQueues), then the decoder, when still there
  EXPECT_EQ(0u, vell::GetTagUsage("Test/StampedFrame").liveBlocks);
}

INSTANTIATE_TEST_SUITE_P(VorbisDecoder, Destroy,
                         ::testing::Values(Waiting::OnFullOutput, Waiting::OnEmptyInput,
                                           Waiting::AfterEndOfInput),
                         [](const ::testing::TestParamInfo<Waiting>& info) {
                           return WaitingName(info.param);
                         });

TEST_F(VorbisDecoderTest, Seek_AfterEndOfInputPlaysAgain) {
  Rig& r = MakeRig(StereoTone());
  r.Start();
  std::vector<Pcm> first = r.PushAllAndDrain();
  ASSERT_TRUE(r.Output().IsStopped());

  // A seek as the controller makes it: it flushes the PCM queue, then the
  // parser flushes its queue (which reopens it), both on the script thread;
  // later the parser's reader queues a flush marker, the packets from the cue
  // point on with those before the target flagged, and the end.
  r.Output().Flush();
  r.input.Flush();
  r.PushFlushMarker();
  r.Push(40, kEnd, 50);
  r.input.Stop();

  std::vector<Pcm> second;
  PopToEnd(r.Output(), second);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(std::vector<MediaTime>{VorbisStream::Timestamp(50)}, Markers(second));
  EXPECT_TRUE(second[0].IsMarker());
  std::vector<Pcm> audio = AudioOnly(second);
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(VorbisStream::Timestamp(50), audio.front().timestamp);
  EXPECT_EQ(VorbisStream::Timestamp(r.stream.packets.size() - 1), audio.back().timestamp);
  EXPECT_TRUE(r.Output().IsStopped());
}

// A track header that disagrees with the stream: frames keep the track's
// channel count and the stream's sample count, missing channels are copied
// from the present ones. ASan catches a read of a buffer libvorbis did not
// return.
struct ChannelCase {
  const char* name;
  bool mono;                       // the stream: mono tone, else the stereo tone
  uint32_t trackChannels;
  std::vector<int> sourceOf;       // output channel -> reference channel
};

class ChannelMismatch : public VorbisDecoderTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelMismatch, FramesFollowTheTrackAndFillFromPresentChannels) {
  const ChannelCase& c = GetParam();
  const VorbisStream& stream = c.mono ? MonoTone() : StereoTone();
  const std::vector<Pcm> reference = AudioOnly(Reference(stream));
  Rig& r = MakeRig(stream, c.trackChannels);
  r.Start();
  std::vector<Pcm> frames = r.PushAllAndDrain();
  const std::vector<Pcm> audio = AudioOnly(frames);
  ASSERT_EQ(reference.size(), audio.size());
  for (size_t k = 0; k < audio.size(); ++k) {
    const Pcm& got = audio[k];
    const Pcm& ref = reference[k];
    ASSERT_EQ(int32_t(c.trackChannels), got.channels);
    ASSERT_EQ(ref.samples, got.samples) << "the sound changed speed";
    for (int32_t j = 0; j < got.samples; ++j) {
      for (int32_t ch = 0; ch < got.channels; ++ch) {
        ASSERT_EQ(ref.data[size_t(j) * ref.channels + c.sourceOf[ch]], got.data[size_t(j) * got.channels + ch])
            << "frame " << k << " sample " << j << " channel " << ch;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    VorbisDecoder, ChannelMismatch,
    ::testing::Values(ChannelCase{"MonoStreamStereoTrack", true, 2, {0, 0}},
                      ChannelCase{"MonoStreamSixChannelTrack", true, 6, {0, 0, 0, 0, 0, 0}},
                      ChannelCase{"StereoStreamFourChannelTrack", false, 4, {0, 1, 0, 1}},
                      ChannelCase{"StereoStreamThreeChannelTrack", false, 3, {0, 1, 0}},
                      ChannelCase{"StereoStreamMonoTrack", false, 1, {0}}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

// A PcmFrame that cannot be allocated loses that packet's audio and nothing
// else: every other packet decodes to exactly the reference samples.
struct FailureCase {
  const char* name;
  size_t failFirst, failLast;  // packets [failFirst, failLast] decode without frames
};

class FrameAllocationFailure : public VorbisDecoderTest,
                               public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FrameAllocationFailure, LosesOnlyThosePacketsAudio) {
  const FailureCase& c = GetParam();
  const std::vector<Pcm> reference = Reference(StereoTone());
  Rig& r = MakeRig(StereoTone());
  r.Start();
  std::vector<Pcm> frames;
  std::vector<PcmQueue::Handle> held;  // keeps the pool empty, so each frame is a new allocation
  r.Push(0, c.failFirst);
  if (c.failFirst > 1) PopUntil(r.Output(), VorbisStream::Timestamp(c.failFirst - 1), frames, &held);
  vell::FailAllocationsWithTag("PcmFrame");
  r.Push(c.failFirst, c.failLast + 1);
  ASSERT_TRUE(r.counter.WaitFor(int(c.failLast + 1)));
  vell::ClearAllocationFailures();
  r.Push(c.failLast + 1, r.stream.packets.size());
  r.input.Stop();
  PopToEnd(r.Output(), frames, &held);

  std::vector<Pcm> expected;
  bool markerLost = c.failFirst == 0;
  for (const Pcm& f : reference) {
    if (f.IsMarker()) continue;
    MediaTime lostFrom = VorbisStream::Timestamp(c.failFirst), lostTo = VorbisStream::Timestamp(c.failLast);
    if (f.timestamp >= lostFrom && f.timestamp <= lostTo) continue;
    expected.push_back(f);
  }
  std::vector<MediaTime> markers = Markers(frames);
  ASSERT_EQ(1u, markers.size());
  EXPECT_EQ(VorbisStream::Timestamp(markerLost ? c.failLast + 1 : 0), markers[0]);
  std::vector<Pcm> audio = AudioOnly(frames);
  ASSERT_EQ(expected.size(), audio.size());
  for (size_t k = 0; k < audio.size(); ++k) {
    EXPECT_EQ(expected[k].timestamp, audio[k].timestamp);
    EXPECT_EQ(expected[k].data, audio[k].data) << "frame " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(VorbisDecoder, FrameAllocationFailure,
                         ::testing::Values(FailureCase{"FromTheStartMarkerIncluded", 0, 6},
                                           FailureCase{"InTheMiddle", 20, 25}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(VorbisDecoderTest, AcquirePcmFrame_ReusesTheNewestExactMatchOnly) {
  Rig& r = MakeRig(StereoTone(), 0);
  r.metadata.codecData[2].Clear();  // no thread: the test is the only producer
  auto* decoder = KivNew<VorbisDecoder>("Test/VorbisDecoder", "vorbis_decoder_test", __LINE__,
                                        r.metadata, r.input);
  r.decoder = decoder;
  PcmFrame* a = decoder->AcquirePcmFrameForTesting(2, 1024);
  PcmFrame* b = decoder->AcquirePcmFrameForTesting(2, 128);
  PcmFrame* c = decoder->AcquirePcmFrameForTesting(2, 1024);
  ASSERT_TRUE(a && b && c);
  for (PcmFrame* f : {a, c}) *f = PcmFrame{0, 1024, 2, f->data};
  *b = PcmFrame{0, 128, 2, b->data};
  decoder->ReturnFrame(a);
  decoder->ReturnFrame(b);
  decoder->ReturnFrame(c);
  const uint64_t allocations = vell::GetTagUsage("PcmFrame").totalAllocations;
  EXPECT_EQ(c, decoder->AcquirePcmFrameForTesting(2, 1024));
  EXPECT_EQ(a, decoder->AcquirePcmFrameForTesting(2, 1024));
  EXPECT_EQ(allocations, vell::GetTagUsage("PcmFrame").totalAllocations);
  PcmFrame* other = decoder->AcquirePcmFrameForTesting(1, 1024);
  EXPECT_EQ(allocations + 1, vell::GetTagUsage("PcmFrame").totalAllocations);
  EXPECT_EQ(b, decoder->AcquirePcmFrameForTesting(2, 128));
  for (PcmFrame* f : {a, b, c}) decoder->ReturnFrame(f);
  *other = PcmFrame{0, 1024, 1, other->data};
  decoder->ReturnFrame(other);
}

}  // namespace
