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

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <vorbis/vorbisenc.h>

#include "runtime/kiv_memory.h"
#include "runtime/kiv_mutex.h"
#include "videoplayer/core/factories.h"
#include "videoplayer/vorbis/pcm_convert.h"
#include "videoplayer/vorbis/vorbis_decoder.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr MediaTime kFirstTimestamp = 1000000000;  // as if a loop pass came before
constexpr MediaTime kPacketSpacing = 21333333;     // about 1024 samples at 48 kHz
constexpr size_t kEnd = SIZE_MAX;                   // "up to the last packet"

// ---------------------------------------------------------------------------
// Test input: a tone per channel, encoded with libvorbisenc.

struct Tone {
  double frequency;
  double amplitude;
};

struct VorbisStream {
  int rate = 0;
  int channels = 0;
  int64_t sampleCount = 0;  // per channel, as encoded
  int longBlock = 0;        // samples one long block adds to the output
  std::vector<uint8_t> headers[3];
  std::vector<std::vector<uint8_t>> packets;

  static MediaTime Timestamp(size_t packet) { return kFirstTimestamp + packet * kPacketSpacing; }
};

void StorePacket(const ogg_packet& packet, std::vector<uint8_t>& out) {
  out.assign(packet.packet, packet.packet + packet.bytes);
}

void DrainEncoder(vorbis_dsp_state& dsp, vorbis_block& block, VorbisStream& stream) {
  while (vorbis_analysis_blockout(&dsp, &block) == 1) {
    vorbis_analysis(&block, nullptr);
    vorbis_bitrate_addblock(&block);
    ogg_packet packet;
    while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1) {
      stream.packets.emplace_back();
      StorePacket(packet, stream.packets.back());
    }
  }
}

VorbisStream Encode(int rate, double seconds, const std::vector<Tone>& tones) {
  VorbisStream stream;
  stream.rate = rate;
  stream.channels = int(tones.size());
  stream.sampleCount = int64_t(seconds * rate);
  vorbis_info info;
  vorbis_info_init(&info);
  EXPECT_EQ(0, vorbis_encode_init_vbr(&info, stream.channels, rate, 0.5f));
  stream.longBlock = vorbis_info_blocksize(&info, 1) / 2;
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_packet headers[3];
  vorbis_analysis_headerout(&dsp, &comment, &headers[0], &headers[1], &headers[2]);
  for (int i = 0; i < 3; ++i) StorePacket(headers[i], stream.headers[i]);

  const int chunk = 1024;
  for (int64_t done = 0; done < stream.sampleCount; done += chunk) {
    int n = int(std::min<int64_t>(chunk, stream.sampleCount - done));
    float** buffer = vorbis_analysis_buffer(&dsp, n);
    for (int c = 0; c < stream.channels; ++c) {
      for (int j = 0; j < n; ++j) {
        double t = double(done + j) / rate;
        buffer[c][j] = float(tones[c].amplitude * std::sin(2 * kPi * tones[c].frequency * t));
      }
    }
    vorbis_analysis_wrote(&dsp, n);
    DrainEncoder(dsp, block, stream);
  }
  vorbis_analysis_wrote(&dsp, 0);
  DrainEncoder(dsp, block, stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return stream;
}

// 440 Hz at half scale on the left, 660 Hz at quarter scale on the right.
const VorbisStream& StereoTone() {
  static const VorbisStream stream = Encode(48000, 2.0, {{440, 0.5}, {660, 0.25}});
  return stream;
}

const VorbisStream& MonoTone() {
  static const VorbisStream stream = Encode(48000, 1.0, {{440, 0.5}});
  return stream;
}

// ---------------------------------------------------------------------------
// Encoded frames with a timestamp, the seek flag and lacing; each reports its
// destruction, which is how a test learns that the decoder is done with it.

struct DestroyCounter {
  std::atomic<int> destroyed{0};
  KivSemaphore wakeup;

  void WaitFor(int count) {
    while (destroyed.load() < count) wakeup.Wait();
  }
};

class StampedFrame : public IEncodedFrame {
 public:
  static constexpr uint32_t kMaxLaces = 4;

  StampedFrame(MediaTime timestamp, bool beforeTarget, DestroyCounter* counter)
      : m_timestamp(timestamp), m_beforeTarget(beforeTarget), m_counter(counter) {}
  ~StampedFrame() override {
    if (!m_counter) return;
    m_counter->destroyed++;
    m_counter->wakeup.Signal();
  }
  void AddLace(const std::vector<uint8_t>* bytes) { m_laces[m_count++] = bytes; }
  void MakeMarker() { m_marker = true; }

  uint32_t GetDataCount() const override { return m_marker ? 0 : m_count; }
  MediaTime GetTimestamp() const override { return m_timestamp; }
  bool IsFlushMarker() const override { return m_marker; }
  bool GetData(uint32_t index, const uint8_t** data, uint32_t* size) const override {
    *data = nullptr;
    *size = 0;
    if (m_marker || index >= m_count) return false;
    *data = m_laces[index]->data();
    *size = uint32_t(m_laces[index]->size());
    return true;
  }
  bool GetAdditionalData(const uint8_t**, uint32_t*) const override { return false; }
  bool IsBeforeSeekTarget() const override { return m_beforeTarget; }

 private:
  MediaTime m_timestamp;
  bool m_beforeTarget;
  bool m_marker = false;
  DestroyCounter* m_counter;
  const std::vector<uint8_t>* m_laces[kMaxLaces] = {};
  uint32_t m_count = 0;
};

StampedFrame* NewFrame(MediaTime timestamp, bool beforeTarget, DestroyCounter* counter) {
  auto* frame = KivNew<StampedFrame>("Test/StampedFrame", "vorbis_decoder_test", __LINE__,
                                     timestamp, beforeTarget, counter);
  EXPECT_NE(nullptr, frame);
  return frame;
}

// ---------------------------------------------------------------------------
// Decoded output, copied out of the frames so they can go back at once.

struct Pcm {
  MediaTime timestamp;
  int32_t samples;
  int32_t channels;
  std::vector<int16_t> data;
  bool IsMarker() const { return samples == 0 && channels == 0; }
};

Pcm Copy(const PcmFrame& frame) {
  Pcm pcm{frame.timestamp, frame.samples, frame.channels, {}};
  pcm.data.assign(frame.data, frame.data + size_t(frame.samples) * size_t(frame.channels));
  return pcm;
}

// Pops until the end of the stream. Frames are returned at once unless `hold`
// collects their handles (so that the pool stays empty).
void PopToEnd(PcmQueue& queue, std::vector<Pcm>& out, std::vector<PcmQueue::Handle>* hold = nullptr) {
  for (;;) {
    PcmQueue::Handle frame = queue.Pop();
    if (!frame) return;
    out.push_back(Copy(*frame.Get()));
    if (hold) hold->push_back(std::move(frame));
  }
}

// Pops until a frame of audio decoded from the packet stamped `timestamp`.
void PopUntil(PcmQueue& queue, MediaTime timestamp, std::vector<Pcm>& out,
              std::vector<PcmQueue::Handle>* hold = nullptr) {
  for (;;) {
    PcmQueue::Handle frame = queue.Pop();
    ASSERT_TRUE(frame) << "stream ended before " << timestamp;
    out.push_back(Copy(*frame.Get()));
    if (hold) hold->push_back(std::move(frame));
    if (!out.back().IsMarker() && out.back().timestamp == timestamp) return;
  }
}

std::vector<Pcm> AudioOnly(const std::vector<Pcm>& frames) {
  std::vector<Pcm> audio;
  for (const Pcm& f : frames) {
    if (!f.IsMarker()) audio.push_back(f);
  }
  return audio;
}

std::vector<MediaTime> Markers(const std::vector<Pcm>& frames) {
  std::vector<MediaTime> markers;
  for (const Pcm& f : frames) {
    if (f.IsMarker()) markers.push_back(f.timestamp);
  }
  return markers;
}

// One channel of interleaved audio, as doubles in [-1, 1).
std::vector<double> Channel(const std::vector<Pcm>& frames, int channel) {
  std::vector<double> out;
  for (const Pcm& f : frames) {
    for (int32_t j = 0; j < f.samples; ++j) out.push_back(f.data[size_t(j) * f.channels + channel] / 32768.0);
  }
  return out;
}

// Amplitude of the component at `frequency` (Goertzel over the whole span).
double AmplitudeAt(const std::vector<double>& x, size_t begin, size_t end, double frequency, int rate) {
  const double w = 2 * kPi * frequency / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = begin; i < end; ++i) {
    double s0 = x[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(power) / double(end - begin);
}

// Frequency from the count of upward zero crossings.
double ZeroCrossingFrequency(const std::vector<double>& x, size_t begin, size_t end, int rate) {
  int crossings = 0;
  size_t first = 0, last = 0;
  for (size_t i = begin + 1; i < end; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      crossings++;
    }
  }
  return crossings < 2 ? 0 : (crossings - 1) * double(rate) / double(last - first);
}

// ---------------------------------------------------------------------------
// The decoder with the parser's side played by the test.

struct Rig {
  explicit Rig(const VorbisStream& s, uint32_t trackChannels = 0) : stream(s) {
    metadata.codec = AudioCodecVorbis;
    metadata.channels = trackChannels ? trackChannels : uint32_t(s.channels);
    metadata.sampleRate = uint32_t(s.rate);
    for (int i = 0; i < 3; ++i) {
      metadata.codecData[i].Assign(s.headers[i].data(), uint32_t(s.headers[i].size()));
    }
  }
  // As the controller tears down: the parser's CloseQueues, then the decoder.
  ~Rig() {
    input.Stop();
    KivDelete(decoder);
  }

  void Start() {
    decoder = CreateAudioDecoder(metadata, input);
    ASSERT_NE(nullptr, decoder);
    ASSERT_EQ(AudioDecoderErrorNone, decoder->GetError());
  }
  PcmQueue& Output() { return *decoder->GetFrameQueue(); }

  // Packets [first, last) one per encoded frame (or `lace` per frame, stamped
  // with the first one's timestamp); those below `flaggedBelow` lie before
  // the seek target.
  void Push(size_t first, size_t last, size_t flaggedBelow = 0, size_t lace = 1) {
    last = std::min(last, stream.packets.size());
    for (size_t i = first; i < last; i += lace) {
      StampedFrame* frame = NewFrame(VorbisStream::Timestamp(i), i < flaggedBelow, &counter);
      for (size_t k = i; k < last && k < i + lace; ++k) frame->AddLace(&stream.packets[k]);
      input.Push(frame);
    }
  }
  void PushAll() { Push(0, kEnd); }
  void PushFlushMarker() {
    StampedFrame* marker = NewFrame(0, false, &counter);
    marker->MakeMarker();
    input.Push(marker);
  }

  const VorbisStream& stream;
  // The parser's audio queue is span-bounded by 30 s of timestamps.
  EncodedFrameQueue input{SpanLimit{30000000000ll}};
  AudioMetadata metadata;
  IAudioDecoder* decoder = nullptr;
  DestroyCounter counter;
};

// Every tracked block made during a test is gone at its end.
class VorbisDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { m_liveAtStart = vell::GetTotalLiveBytes(); }
  void TearDown() override {
    vell::ClearAllocationFailures();
    rig.reset();
    EXPECT_EQ(m_liveAtStart, vell::GetTotalLiveBytes()) << vell::MemoryReport();
    EXPECT_EQ(0u, vell::GetTagUsage("PcmFrame").liveBytes);
  }
  Rig& MakeRig(const VorbisStream& stream, uint32_t trackChannels = 0) {
    rig = std::make_unique<Rig>(stream, trackChannels);
    return *rig;
  }
  // The whole stream decoded without incident: what other runs compare with.
  static std::vector<Pcm> Reference(const VorbisStream& stream) {
    Rig reference(stream);
    reference.Start();
    reference.PushAll();
    reference.input.Stop();
    std::vector<Pcm> frames;
    PopToEnd(reference.Output(), frames);
    return frames;
  }

  std::unique_ptr<Rig> rig;

 private:
  uint64_t m_liveAtStart = 0;
};

// ---------------------------------------------------------------------------

TEST_F(VorbisDecoderTest, Decode_StereoToneGivesLeftAndRightAtTheirFrequenciesLevelsAndLength) {
  vell::StartTrace();
  Rig& r = MakeRig(StereoTone());
  r.Start();
  r.PushAll();
  r.input.Stop();
  std::vector<Pcm> frames;
  PopToEnd(r.Output(), frames);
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
  r.PushAll();
  r.input.Stop();
  std::vector<Pcm> frames;
  PopToEnd(r.Output(), frames);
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
      r.counter.WaitFor(30);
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
  r.PushAll();
  r.input.Stop();
  std::vector<Pcm> first;
  PopToEnd(r.Output(), first);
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
  r.PushAll();
  r.input.Stop();
  std::vector<Pcm> frames;
  PopToEnd(r.Output(), frames);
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
  r.counter.WaitFor(int(c.failLast + 1));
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
  PcmFrame* a = decoder->AcquirePcmFrame(2, 1024);
  PcmFrame* b = decoder->AcquirePcmFrame(2, 128);
  PcmFrame* c = decoder->AcquirePcmFrame(2, 1024);
  ASSERT_TRUE(a && b && c);
  for (PcmFrame* f : {a, c}) *f = PcmFrame{0, 1024, 2, f->data};
  *b = PcmFrame{0, 128, 2, b->data};
  decoder->ReturnFrame(a);
  decoder->ReturnFrame(b);
  decoder->ReturnFrame(c);
  const uint64_t allocations = vell::GetTagUsage("PcmFrame").totalAllocations;
  EXPECT_EQ(c, decoder->AcquirePcmFrame(2, 1024));
  EXPECT_EQ(a, decoder->AcquirePcmFrame(2, 1024));
  EXPECT_EQ(allocations, vell::GetTagUsage("PcmFrame").totalAllocations);
  PcmFrame* other = decoder->AcquirePcmFrame(1, 1024);
  EXPECT_EQ(allocations + 1, vell::GetTagUsage("PcmFrame").totalAllocations);
  EXPECT_EQ(b, decoder->AcquirePcmFrame(2, 128));
  for (PcmFrame* f : {a, b, c}) decoder->ReturnFrame(f);
  *other = PcmFrame{0, 1024, 1, other->data};
  decoder->ReturnFrame(other);
}

// The 16-bit rule: x * 32767 + 0.5 in single precision, truncated, clamped.
TEST(VorbisSampleToInt16, ScalesTruncatesAndClamps) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {0.0f, 0},         {1.0f, 32767},     {-1.0f, -32766},  {0.5f, 16384},
      {-0.5f, -16383},   {2.0f, 32767},     {-2.0f, -32768},  {1e30f, 32767},
      {-1e30f, -32768},  {INFINITY, 32767}, {-INFINITY, -32768}, {NAN, 0},
      {-4.0e-5f, 0},     {-6.2e-5f, -1},    {3.0e-5f, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, VorbisSampleToInt16(c.in)) << c.in;
}

TEST(ConvertVorbisPcm, InterleavesAndReadsOnlyThePlanesGiven) {
  const float left[] = {0.0f, 1.0f, -1.0f}, right[] = {0.5f, -0.5f, 2.0f};
  // Planes on the heap, exactly as many as given, so ASan sees any extra read.
  std::unique_ptr<const float*[]> planes(new const float*[2]{left, right});
  int16_t stereo[6], three[9], mono[3];
  ConvertVorbisPcm(planes.get(), 2, 2, 3, stereo);
  EXPECT_EQ((std::vector<int16_t>{0, 16384, 32767, -16383, -32766, 32767}),
            std::vector<int16_t>(stereo, stereo + 6));
  ConvertVorbisPcm(planes.get(), 2, 3, 3, three);
  EXPECT_EQ((std::vector<int16_t>{0, 16384, 0, 32767, -16383, 32767, -32766, 32767, -32766}),
            std::vector<int16_t>(three, three + 9));
  std::unique_ptr<const float*[]> one(new const float*[1]{right});
  int16_t fromOne[6];
  ConvertVorbisPcm(one.get(), 1, 2, 3, fromOne);
  EXPECT_EQ((std::vector<int16_t>{16384, 16384, -16383, -16383, 32767, 32767}),
            std::vector<int16_t>(fromOne, fromOne + 6));
  ConvertVorbisPcm(planes.get(), 2, 1, 3, mono);
  EXPECT_EQ((std::vector<int16_t>{0, 32767, -32766}), std::vector<int16_t>(mono, mono + 3));
}

// The vector paths (mono and stereo) against the one-sample rule, for every
// length around the vector width and values at the rounding and clamping
// edges, with a guard behind the output that must stay untouched.
TEST(ConvertVorbisPcm, VectorPathsMatchTheSampleRuleForEveryLength) {
  const float specials[] = {1.0f, -1.0f, 0.0f, -0.0f, 1.5f, -1.5f, INFINITY, -INFINITY, NAN,
                            1e30f, -1e30f, 0.5f / 32767, -0.5f / 32767, 1.5f / 32767, -1.5f / 32767,
                            32766.5f / 32767, -32767.5f / 32767};
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  for (int samples = 0; samples <= 40; ++samples) {
    std::vector<float> left(size_t(samples) + 1), right(size_t(samples) + 1);
    for (int j = 0; j < samples; ++j) {
      left[j] = (next() % 5 == 0) ? specials[next() % 17] : (int32_t(next()) / 2147483648.0f) * 1.2f;
      right[j] = (next() % 5 == 0) ? specials[next() % 17] : (int32_t(next()) / 2147483648.0f) * 1.2f;
    }
    const float* planes[2] = {left.data(), right.data()};
    for (int channels = 1; channels <= 2; ++channels) {
      std::vector<int16_t> out(size_t(samples) * channels + 1, int16_t(0x5a5a));
      ConvertVorbisPcm(planes, 2, channels, samples, out.data());
      for (int j = 0; j < samples; ++j) {
        for (int c = 0; c < channels; ++c) {
          ASSERT_EQ(VorbisSampleToInt16(planes[c][j]), out[size_t(j) * channels + c])
              << samples << " samples, channel " << c << ", sample " << j << " = " << planes[c][j];
        }
      }
      EXPECT_EQ(int16_t(0x5a5a), out.back()) << "written past the end";
    }
  }
}

}  // namespace
