// OpusAudioDecoder and its OpusHead parser: the decoded audio against
// ffmpeg's libopus decoder sample for sample (pre-skip and end padding
// trimmed), a looped tone that joins without a gap, a seek whose first
// sound is clean, the start markers around flushes, and bad input: headers
// that cannot be used, packets that do not decode, memory that runs out.
//
// The fixtures are tests/data/*opus*.webm (make_opus_fixtures.sh), each with
// NAME.opusref, the length and MD5 of what ffmpeg's libopus decoder makes of
// it. Fixture runs go through the real WebMParser, as in playback; the other
// tests feed the demuxed packets as test blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/kiv_memory.h"
#include "tests/md5.h"
#include "tests/support/pcm_measures.h"
#include "tests/support/test_block.h"
#include "tests/support/vorbis_rig.h"
#include "tests/support/wdm_memory_source.h"
#include "tests/webm_test_support.h"
#include "vell/memory.h"
#include "videoplayer/opus/opus_decoder.h"
#include "videoplayer/opus/opus_head.h"

namespace {

using vorbistest::Pcm;
using webmtest::kMs;

constexpr const char* kBlockTag = "Test/OpusBlock";
constexpr int kRate = 48000;
constexpr MediaTime kPacket = 20 * kMs;

// ---------------------------------------------------------------------------
// What the tests read and compare.

struct Reference {
  int channels = 0;
  size_t frames = 0;
  std::string md5;
};

Reference LoadReference(const std::string& fixture) {
  std::ifstream in(DataPath(fixture + ".opusref"));
  std::string line;
  Reference reference;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream(line) >> reference.channels >> reference.frames >> reference.md5;
  }
  EXPECT_FALSE(reference.md5.empty()) << fixture;
  return reference;
}

std::vector<int16_t> Interleaved(const std::vector<Pcm>& frames) {
  std::vector<int16_t> out;
  for (const Pcm& f : frames) out.insert(out.end(), f.data.begin(), f.data.end());
  return out;
}

std::string Md5Of(const std::vector<int16_t>& samples) {
  return testmd5::Md5(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2);
}

// ffmpeg hands out 5.1 as FL FR FC LFE BL BR; the decoder keeps the Vorbis
// order FL FC FR BL BR LFE that the sinks mix from.
std::vector<int16_t> VorbisToFfmpegOrder(const std::vector<int16_t>& in, int channels) {
  if (channels != 6) return in;
  static const int kFrom[6] = {0, 2, 1, 5, 3, 4};
  std::vector<int16_t> out(in.size());
  for (size_t j = 0; j + 6 <= in.size(); j += 6) {
    for (int c = 0; c < 6; ++c) out[j + size_t(c)] = in[j + size_t(kFrom[c])];
  }
  return out;
}

// Signal to error in dB of `got` against `want` over [begin, begin + count)
// of one channel (interleaved, `channels`); +inf when identical.
double SnrDb(const std::vector<int16_t>& want, size_t wantBegin, const std::vector<int16_t>& got,
             size_t gotBegin, size_t count, int channels, int channel) {
  double signal = 0, error = 0;
  for (size_t j = 0; j < count; ++j) {
    const double w = want[(wantBegin + j) * size_t(channels) + size_t(channel)];
    const double g = got[(gotBegin + j) * size_t(channels) + size_t(channel)];
    signal += w * w;
    error += (w - g) * (w - g);
  }
  return error == 0 ? INFINITY : 10 * std::log10(signal / error);
}

// ---------------------------------------------------------------------------
// A fixture's Opus track as the demuxer gives it.

struct Block {
  MediaTime timestamp = 0;
  std::vector<std::vector<uint8_t>> frames;
  int64_t padding = 0;
};

struct OpusTrack {
  AudioMetadata metadata;
  std::vector<Block> blocks;
};

OpusTrack ReadTrack(const std::string& fixture) {
  OpusTrack track;
  std::vector<uint8_t> bytes = LoadFixture(fixture);
  WdmMemorySource source(bytes);
  wdm_context* context = nullptr;
  EXPECT_EQ(0, wdm_init(&context, source.Io(), int64_t(bytes.size())));
  if (!context) return track;
  unsigned int number = 0;
  EXPECT_EQ(0, wdm_find_track(context, WDM_TRACK_AUDIO, 0, &number));
  wdm_audio_params params{};
  EXPECT_EQ(0, wdm_track_audio_params(context, number, &params));
  unsigned char* head = nullptr;
  size_t headSize = 0;
  EXPECT_EQ(0, wdm_track_codec_data(context, number, 0, &head, &headSize));
  track.metadata.codec = AudioCodecOpus;
  track.metadata.channels = params.channels;
  track.metadata.sampleRate = kRate;
  track.metadata.codecDelay = params.codec_delay;
  track.metadata.seekPreRoll = params.seek_preroll;
  track.metadata.codecData[0].Assign(head, uint32_t(headSize));
  wdm_packet* packet = nullptr;
  while (wdm_read_packet(context, &packet) == 1) {
    unsigned int packetTrack = 0, count = 0;
    wdm_packet_track(packet, &packetTrack);
    if (packetTrack == number) {
      Block block;
      wdm_packet_tstamp(packet, &block.timestamp);
      wdm_packet_discard_padding(packet, &block.padding);
      wdm_packet_count(packet, &count);
      for (unsigned int i = 0; i < count; ++i) {
        unsigned char* data = nullptr;
        size_t size = 0;
        wdm_packet_data(packet, i, &data, &size);
        block.frames.emplace_back(data, data + size);
      }
      track.blocks.push_back(std::move(block));
    }
    wdm_free_packet(packet);
  }
  wdm_destroy(context);
  return track;
}

OpusTrack StereoTrack() { return ReadTrack("vp9_opus.webm"); }

// ---------------------------------------------------------------------------
// The decoder fed test blocks, as the parser would queue them.

struct Rig : vorbistest::DecoderRig {
  explicit Rig(const AudioMetadata& m) : DecoderRig(kBlockTag) { metadata = m; }
  void Push(const Block& block, MediaTime loopOffset = 0, bool before = false) {
    TestBlock* frame = TestBlock::New(kBlockTag, block.timestamp + loopOffset, before, &counter);
    ASSERT_NE(nullptr, frame);
    for (const std::vector<uint8_t>& f : block.frames) frame->AddFrame(f.data(), uint32_t(f.size()));
    frame->SetDiscardPadding(block.padding)->SetLoopOffset(loopOffset);
    input.Push(frame);
  }
  void PushBytes(MediaTime timestamp, const std::vector<uint8_t>& bytes) {
    TestBlock* frame = TestBlock::New(kBlockTag, timestamp, false, &counter);
    ASSERT_NE(nullptr, frame);
    input.Push(frame->AddFrame(bytes.data(), uint32_t(bytes.size())));
  }
  // The first `count` blocks, taken by the decoder, then a flush marker.
  void PushThenMarker(const OpusTrack& track, size_t count) {
    for (size_t i = 0; i < count; ++i) Push(track.blocks[i]);
    ASSERT_TRUE(counter.WaitFor(count));
    PushFlushMarker();
  }
  void PushAll(const OpusTrack& track) {
    for (const Block& block : track.blocks) Push(block);
  }
};

// Every tracked block made during a test is gone at its end.
class OpusDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { m_liveAtStart = vell::GetTotalLiveBytes(); }
  void TearDown() override {
    vell::ClearAllocationFailures();
    rig.reset();
    EXPECT_EQ(m_liveAtStart, vell::GetTotalLiveBytes()) << vell::MemoryReport();
    EXPECT_EQ(0u, vell::GetTagUsage("PcmFrame").liveBytes);
  }
  Rig& MakeRig(const AudioMetadata& metadata) {
    rig = std::make_unique<Rig>(metadata);
    return *rig;
  }
  std::unique_ptr<Rig> rig;

 private:
  uint64_t m_liveAtStart = 0;
};

// ---------------------------------------------------------------------------
// Playback through the real parser, as the controller wires it.

class ParserAndDecoder {
 public:
  ParserAndDecoder(const std::string& fixture, bool loop)
      : m_parser(fixture, kTrackMaskAudio, 0, loop) {
    EXPECT_TRUE(m_parser.WaitForMetadata());
    EncodedFrameQueue* audio = m_parser->GetAudioQueue();
    EXPECT_NE(nullptr, audio);
    if (audio) m_decoder = CreateAudioDecoder(m_parser->GetAudioMetadata(), *audio);
    EXPECT_NE(nullptr, m_decoder);
    if (m_decoder) {
      EXPECT_EQ(AudioDecoderErrorNone, m_decoder->GetError());
    }
  }
  // The controller's teardown: decoded queue, encoded queues, decoder, parser.
  ~ParserAndDecoder() {
    if (m_decoder) m_decoder->GetFrameQueue()->Stop();
    m_parser->CloseQueues();
    KivDelete(m_decoder);
    m_parser.Destroy();
  }
  bool Ready() const { return m_decoder && m_decoder->GetError() == 0; }
  IVideoContainerParser& Parser() { return *m_parser.Get(); }
  PcmQueue& Output() { return *m_decoder->GetFrameQueue(); }
  // Pops until `samples` per channel have come (or the end).
  std::vector<Pcm> PopSamples(size_t samples) {
    std::vector<Pcm> frames;
    size_t got = 0;
    while (got < samples) {
      PcmQueue::Handle frame = Output().Pop();
      if (!frame) break;
      frames.push_back(vorbistest::Copy(*frame.Get()));
      got += size_t(frame->samples);
    }
    return frames;
  }
  std::vector<Pcm> PopToEnd() {
    std::vector<Pcm> frames;
    vorbistest::PopToEnd(Output(), frames);
    return frames;
  }
  // As the controller seeks: its own flush of the decoded queue, then the
  // parser's. What comes next starts with the seek's start marker.
  std::vector<Pcm> SeekAndPop(MediaTime target, size_t samples) {
    Output().Flush();
    m_parser->Seek(target);
    return PopSamples(samples);
  }

 private:
  webmtest::ParserUnderTest m_parser;
  IAudioDecoder* m_decoder = nullptr;
};

// The whole file decoded without a seek: what the seek tests compare with
// (the fixture test shows it is ffmpeg's libopus output).
std::vector<int16_t> WholeFile(const std::string& fixture) {
  ParserAndDecoder run(fixture, false);
  return Interleaved(vorbistest::AudioOnly(run.PopToEnd()));
}

// ===========================================================================

struct FixtureCase {
  const char* file;
  int channels;
};

class OpusFixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(OpusFixture, Decode_EqualsLibopusReferenceSampleForSample) {
  const FixtureCase& c = GetParam();
  webmtest::NoLeaks noLeaks;
  Reference reference = LoadReference(c.file);
  std::vector<Pcm> frames;
  MediaTime firstHeard = 0;
  {
    ParserAndDecoder run(std::string(c.file) + ".webm", false);
    ASSERT_TRUE(run.Ready());
    const AudioMetadata& metadata = run.Parser().GetAudioMetadata();
    EXPECT_EQ(uint32_t(kRate), metadata.sampleRate);
    EXPECT_EQ(80 * kMs, metadata.seekPreRoll);
    // The first sample kept is the file's time 0 when the track's CodecDelay
    // and the OpusHead's pre-skip agree; ffmpeg gives an encoder fed at
    // 24 kHz half the CodecDelay, and the timestamps follow it.
    OpusHead head;
    ASSERT_EQ(OpusHeadError::kNone,
              ParseOpusHead(metadata.codecData[0].data, metadata.codecData[0].size, &head));
    firstHeard = MediaTime(head.preSkip) * kNanosecondsPerSecond / kRate - metadata.codecDelay;
    frames = run.PopToEnd();
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].IsMarker());
  EXPECT_EQ(firstHeard, frames[0].timestamp);
  EXPECT_EQ(1u, vorbistest::Markers(frames).size());
  std::vector<Pcm> audio = vorbistest::AudioOnly(frames);
  for (const Pcm& f : audio) EXPECT_EQ(c.channels, f.channels);
  std::vector<int16_t> samples = Interleaved(audio);
  EXPECT_EQ(reference.channels, c.channels);
  EXPECT_EQ(reference.frames, samples.size() / size_t(c.channels)) << "pre-skip or end padding";
  EXPECT_EQ(reference.md5, Md5Of(VorbisToFfmpegOrder(samples, c.channels)));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OpusFixture,
                         testing::Values(FixtureCase{"vp9_opus", 2}, FixtureCase{"vp8_opus_mono", 1},
                                         FixtureCase{"vp9_opus51", 6},
                                         FixtureCase{"opus_tone_1s", 2}),
                         [](const testing::TestParamInfo<FixtureCase>& info) {
                           return std::string(info.param.file);
                         });

// ---------------------------------------------------------------------------
// A loop: every pass the same samples, joined without a gap or a click.

TEST(OpusLoop, Loop_ToneLoopedFiveTimesIsTheReferenceFiveTimesWithoutAClick) {
  webmtest::NoLeaks noLeaks;
  const Reference reference = LoadReference("opus_tone_1s");
  const size_t pass = reference.frames;
  std::vector<Pcm> frames;
  {
    ParserAndDecoder run("opus_tone_1s.webm", true);
    ASSERT_TRUE(run.Ready());
    frames = run.PopSamples(5 * pass);
  }
  EXPECT_EQ(1u, vorbistest::Markers(frames).size()) << "a loop point is no seek";
  std::vector<int16_t> samples = Interleaved(vorbistest::AudioOnly(frames));
  ASSERT_GE(samples.size(), 5 * pass * 2);
  const std::vector<int16_t> first(samples.begin(), samples.begin() + ptrdiff_t(pass * 2));
  EXPECT_EQ(reference.md5, Md5Of(first));
  for (size_t k = 1; k < 5; ++k) {
    EXPECT_TRUE(std::equal(first.begin(), first.end(), samples.begin() + ptrdiff_t(k * pass * 2)))
        << "pass " << k << " differs from the first";
  }
  // A click is a step between neighbours larger than the tone itself makes:
  // the largest step at a loop point against the largest inside a pass.
  for (int c = 0; c < 2; ++c) {
    int inside = 0, atLoop = 0;
    for (size_t j = 1; j < 5 * pass; ++j) {
      const int step = std::abs(samples[j * 2 + size_t(c)] - samples[(j - 1) * 2 + size_t(c)]);
      (j % pass == 0 ? atLoop : inside) = std::max(j % pass == 0 ? atLoop : inside, step);
    }
    EXPECT_LE(atLoop, inside) << "channel " << c << ": a click at the loop point";
    EXPECT_GT(inside, 100) << "channel " << c << ": no tone";
  }
}

// ---------------------------------------------------------------------------
// Seeks: the first sound after the target is the file's own.

struct SeekCase {
  const char* what;
  MediaTime target;
  double minimumSnrDb;  // over the first 20 ms delivered; INFINITY: identical
  bool loop = false;    // served from memory, on the first pass
};

class OpusSeek : public testing::TestWithParam<SeekCase> {};

TEST_P(OpusSeek, Seek_FirstSoundAfterTheTargetMatchesTheWholeFileDecode) {
  const SeekCase& c = GetParam();
  webmtest::NoLeaks noLeaks;
  const std::vector<int16_t> whole = WholeFile("vp9_opus.webm");
  const std::vector<webmtest::Row> rows = webmtest::RowsOfTrack(webmtest::ListingOf("vp9_opus.webm"), 2);
  const MediaTime delay = 6500 * webmtest::kMs / 1000;  // the track's CodecDelay
  std::vector<Pcm> frames;
  {
    ParserAndDecoder run("vp9_opus.webm", c.loop);
    ASSERT_TRUE(run.Ready());
    run.PopSamples(30 * 960);  // playing for a while first
    frames = run.SeekAndPop(c.target, 2 * 960);
  }
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(frames[0].IsMarker());
  const MediaTime heard = frames[0].timestamp;
  EXPECT_GE(heard + delay, c.target) << "audio before the target was delivered";
  EXPECT_LT(heard + delay, c.target + 2 * kPacket) << "audio after the target was lost";
  // Which packet the first delivered one is, and so where its samples lie in
  // the whole decode: every packet is 20 ms, the first one shortened by the
  // pre-skip.
  size_t packet = 0;
  while (packet < rows.size() && rows[packet].timestamp != (c.target == 0 ? 0 : heard + delay)) ++packet;
  ASSERT_LT(packet, rows.size()) << "no packet at " << heard + delay;
  const size_t preSkip = size_t(delay * kRate / kNanosecondsPerSecond);
  const size_t at = packet == 0 ? 0 : packet * 960 - preSkip;
  std::vector<int16_t> got = Interleaved(vorbistest::AudioOnly(frames));
  ASSERT_GE(got.size(), 960u * 2);
  ASSERT_GE(whole.size(), (at + 960) * 2);
  for (int channel = 0; channel < 2; ++channel) {
    const double snr = SnrDb(whole, at, got, 0, 960, 2, channel);
    EXPECT_GE(snr, c.minimumSnrDb) << "channel " << channel;
  }
}

// vp9_opus.webm has a cue (and a cluster) at every key frame, 407, 807, 1207
// and 1607 ms; its audio packets are 20 ms apart from 0.
const SeekCase kSeekCases[] = {
    // On a cue: the pre-roll lies in the cluster before it, which the reader
    // must start from.
    {"on_a_cue", 1207 * kMs, 40.0},
    {"inside_a_cluster", 1000 * kMs, 40.0},
    // Back to the start: the pre-skip is dropped again, and the samples are
    // the first ones of the file exactly.
    {"to_the_start", 0, INFINITY},
    // In loop mode the retained packets are searched for the pre-roll:
    // exactly the 80 ms here, the audio packets being the only ones kept.
    {"looped_on_a_cue", 1207 * kMs, 20.0, true},
    {"looped_to_the_start", 0, INFINITY, true},
};

INSTANTIATE_TEST_SUITE_P(Targets, OpusSeek, testing::ValuesIn(kSeekCases),
                         [](const testing::TestParamInfo<SeekCase>& info) {
                           return std::string(info.param.what);
                         });

// Without the blocks before the target the first packet decodes from a
// state that knows nothing of what came before; this is what the pre-roll
// is for, and what the seek cases above would see if the reader skipped it.
TEST_F(OpusDecoderTest, PreRoll_DecodedBlocksBeforeTheTargetMakeTheFirstPacketClean) {
  const OpusTrack track = StereoTrack();
  const size_t first = 61;  // the block at 1221 ms
  const size_t preRoll = 4;  // the track's SeekPreRoll, 80 ms
  double snr[2] = {0, 0};
  for (int withPreRoll = 0; withPreRoll < 2; ++withPreRoll) {
    Rig& r = MakeRig(track.metadata);
    r.Start();
    r.PushAll(track);
    std::vector<int16_t> whole = Interleaved(vorbistest::AudioOnly(r.StopAndDrain()));
    rig.reset();
    Rig& s = MakeRig(track.metadata);
    s.Start();
    for (size_t i = withPreRoll ? first - preRoll : first; i < first + 2; ++i) {
      s.Push(track.blocks[i], 0, i < first);
    }
    std::vector<int16_t> got = Interleaved(vorbistest::AudioOnly(s.StopAndDrain()));
    ASSERT_EQ(2u * 960 * 2, got.size());
    snr[withPreRoll] = SnrDb(whole, first * 960 - 312, got, 0, 960, 2, 0);
    rig.reset();
  }
  std::printf("first packet after a seek, SNR against the whole decode: %.1f dB without pre-roll, "
              "%.1f dB after 80 ms of it\n", snr[0], snr[1]);
  EXPECT_GE(snr[1], 20.0);
  EXPECT_LT(snr[0], 10.0) << "the fixture does not show what the pre-roll is for";
}

// ---------------------------------------------------------------------------
// Start markers, blocks before the target, trimming rules.

TEST_F(OpusDecoderTest, Flush_StartMarkerAtTheFirstBlockShownAndNothingFromBeforeTheTarget) {
  const OpusTrack track = StereoTrack();
  Rig& r = MakeRig(track.metadata);
  r.Start();
  r.PushThenMarker(track, 10);
  for (size_t i = 40; i < 50; ++i) r.Push(track.blocks[i], 0, i < 44);
  ASSERT_TRUE(r.counter.WaitFor(21));  // the flush is done before anything is taken
  std::vector<Pcm> frames = r.StopAndDrain();
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(frames[0].IsMarker()) << "what came before the flush was flushed with it";
  const MediaTime heard = track.blocks[44].timestamp - track.metadata.codecDelay;
  EXPECT_EQ(heard, frames[0].timestamp);
  EXPECT_EQ(1u, vorbistest::Markers(frames).size());
  std::vector<Pcm> audio = vorbistest::AudioOnly(frames);
  ASSERT_EQ(6u, audio.size());
  EXPECT_EQ(heard, audio[0].timestamp);
  for (size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(track.blocks[44 + i].timestamp - track.metadata.codecDelay, audio[i].timestamp);
    EXPECT_EQ(960, audio[i].samples);
  }
}

TEST_F(OpusDecoderTest, Flush_BackToTheStartDropsThePreSkipAgain) {
  const OpusTrack track = StereoTrack();
  Rig& r = MakeRig(track.metadata);
  r.Start();
  r.PushThenMarker(track, 20);
  ASSERT_TRUE(r.counter.WaitFor(21));  // the flush is done before anything is taken
  r.PushAll(track);
  std::vector<int16_t> samples = Interleaved(vorbistest::AudioOnly(r.StopAndDrain()));
  EXPECT_EQ(LoadReference("vp9_opus").md5, Md5Of(samples));
}

// The delay comes from the track's CodecDelay, else from the OpusHead's
// pre-skip; either way the same samples are dropped.
TEST_F(OpusDecoderTest, Delay_WithoutCodecDelayThePreSkipIsDropped) {
  const OpusTrack track = StereoTrack();
  AudioMetadata metadata = track.metadata;
  metadata.codecDelay = 0;
  Rig& r = MakeRig(metadata);
  r.Start();
  r.PushAll(track);
  std::vector<Pcm> frames = r.StopAndDrain();
  EXPECT_EQ(LoadReference("vp9_opus").md5, Md5Of(Interleaved(vorbistest::AudioOnly(frames))));
  EXPECT_EQ(0u, frames[0].timestamp);
}

// Each pass starts the stream again: the pre-skip goes again, and nothing of
// the previous pass's end carries into the first packet.
TEST_F(OpusDecoderTest, LoopPass_StartsTheStreamAgainAtTheSamplesOfTheFirstPass) {
  const OpusTrack tone = ReadTrack("opus_tone_1s.webm");
  const MediaTime passLength = 1008 * kMs;
  Rig& r = MakeRig(tone.metadata);
  r.Start();
  for (MediaTime pass = 0; pass < 3; ++pass) {
    for (const Block& block : tone.blocks) r.Push(block, pass * passLength);
  }
  std::vector<Pcm> audio = vorbistest::AudioOnly(r.StopAndDrain());
  std::vector<int16_t> samples = Interleaved(audio);
  const Reference reference = LoadReference("opus_tone_1s");
  ASSERT_EQ(3 * reference.frames * 2, samples.size());
  for (size_t k = 0; k < 3; ++k) {
    std::vector<int16_t> one(samples.begin() + ptrdiff_t(k * reference.frames * 2),
                             samples.begin() + ptrdiff_t((k + 1) * reference.frames * 2));
    EXPECT_EQ(reference.md5, Md5Of(one)) << "pass " << k;
  }
  // The first frame of each pass is heard at the pass's start.
  size_t passes = 0;
  for (const Pcm& f : audio) passes += f.timestamp % passLength == 0;
  EXPECT_EQ(3u, passes);
}

TEST_F(OpusDecoderTest, OutputGain_IsAppliedAsTheHeadSays) {
  const OpusTrack track = StereoTrack();
  AudioMetadata louder = track.metadata;
  std::vector<uint8_t> head(louder.codecData[0].data, louder.codecData[0].data + louder.codecData[0].size);
  const int16_t gain = 1541;  // Q7.8 dB: +6.02 dB, twice the amplitude
  head[16] = uint8_t(gain & 0xFF);
  head[17] = uint8_t(gain >> 8);
  louder.codecData[0].Assign(head.data(), uint32_t(head.size()));
  double rms[2] = {0, 0};
  const AudioMetadata* metadata[2] = {&track.metadata, &louder};
  for (int i = 0; i < 2; ++i) {
    Rig& r = MakeRig(*metadata[i]);
    r.Start();
    r.PushAll(track);
    std::vector<double> left = vorbistest::Channel(vorbistest::AudioOnly(r.StopAndDrain()), 0);
    ASSERT_GE(left.size(), 72000u);
    for (size_t j = 24000; j < 72000; ++j) rms[i] += left[j] * left[j];
    rig.reset();
  }
  EXPECT_NEAR(2.0, std::sqrt(rms[1] / rms[0]), 0.01);
}

// A track header that claims more channels than the OpusHead decodes: every
// frame has the track's count, the missing ones filled from those present
// (as the Vorbis decoder does).
TEST_F(OpusDecoderTest, Channels_TrackClaimingStereoForAMonoStreamGetsTheMonoOnBothSides) {
  const OpusTrack mono = ReadTrack("vp8_opus_mono.webm");
  AudioMetadata metadata = mono.metadata;
  metadata.channels = 2;
  Rig& r = MakeRig(metadata);
  r.Start();
  r.PushAll(mono);
  std::vector<Pcm> audio = vorbistest::AudioOnly(r.StopAndDrain());
  std::vector<int16_t> samples = Interleaved(audio);
  const Reference reference = LoadReference("vp8_opus_mono");
  ASSERT_EQ(reference.frames * 2, samples.size());
  std::vector<int16_t> left(reference.frames);
  for (size_t j = 0; j < reference.frames; ++j) {
    ASSERT_EQ(samples[2 * j], samples[2 * j + 1]) << j;
    left[j] = samples[2 * j];
  }
  EXPECT_EQ(reference.md5, Md5Of(left));
  for (const Pcm& f : audio) EXPECT_EQ(2, f.channels);
}

// ---------------------------------------------------------------------------
// Bad input.

std::vector<uint8_t> Head(int channels, int family, std::vector<uint8_t> table = {}) {
  std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, uint8_t(channels),
                               0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, uint8_t(family)};
  head.insert(head.end(), table.begin(), table.end());
  return head;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

std::vector<uint8_t> Changed(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

struct HeadCase {
  const char* name;
  std::vector<uint8_t> head;
  OpusHeadError error;
};

class OpusHeadCases : public testing::TestWithParam<HeadCase> {};

TEST_P(OpusHeadCases, Parse_RefusesWhatCannotBeDecodedAndSaysWhy) {
  const HeadCase& c = GetParam();
  OpusHead head;
  head.channels = -1;
  EXPECT_EQ(c.error, ParseOpusHead(c.head.data(), uint32_t(c.head.size()), &head))
      << OpusHeadErrorText(ParseOpusHead(c.head.data(), uint32_t(c.head.size()), &head));
  if (c.error != OpusHeadError::kNone) {
    EXPECT_EQ(-1, head.channels) << "left unchanged";
  }
}

// A header the parser refuses starts no decoder: error 1, no thread, no
// output, nothing left behind.
TEST_P(OpusHeadCases, Create_BadHeadGivesErrorOneAndNoThread) {
  const HeadCase& c = GetParam();
  if (c.error == OpusHeadError::kNone) return;
  webmtest::NoLeaks noLeaks;
  AudioMetadata metadata;
  metadata.codec = AudioCodecOpus;
  metadata.channels = 2;
  metadata.sampleRate = kRate;
  metadata.codecData[0].Assign(c.head.data(), uint32_t(c.head.size()));
  EncodedFrameQueue input{SpanLimit{30000000000ll}};
  OpusAudioDecoder* decoder = KivNew<OpusAudioDecoder>("Test/OpusAudioDecoder", "test", __LINE__, metadata, input);
  ASSERT_NE(nullptr, decoder);
  EXPECT_EQ(AudioDecoderErrorUnsupported, decoder->GetError());
  EXPECT_EQ(c.error, decoder->HeadError());
  EXPECT_EQ(0u, decoder->GetFrameQueue()->Count());
  EXPECT_FALSE(decoder->GetFrameQueue()->IsStopped());
  input.Stop();
  KivDelete(decoder);
}

const std::vector<uint8_t> kSurround = Head(6, 1, {4, 2, 0, 4, 1, 2, 3, 5});

const HeadCase kHeadCases[] = {
    {"Stereo", Head(2, 0), OpusHeadError::kNone},
    {"Mono", Head(1, 0), OpusHeadError::kNone},
    {"Surround51", kSurround, OpusHeadError::kNone},
    {"MinorVersion15", Changed(Head(2, 0), 8, 0x0F), OpusHeadError::kNone},
    {"SilentChannel", Head(2, 1, {1, 0, 0, 255}), OpusHeadError::kNone},
    {"Empty", {}, OpusHeadError::kTooShort},
    {"OneByteShort", Cut(Head(2, 0), 18), OpusHeadError::kTooShort},
    {"TableCutShort", Head(6, 1, {4, 2, 0, 4, 1}), OpusHeadError::kTooShort},
    {"NotOpusHead", Changed(Head(2, 0), 4, 'T'), OpusHeadError::kNotOpusHead},
    {"MajorVersion1", Changed(Head(2, 0), 8, 0x10), OpusHeadError::kUnsupportedVersion},
    {"NoChannelsFamily0", Head(0, 0), OpusHeadError::kBadChannelCount},
    {"NoChannelsFamily1", Head(0, 1, {1, 0}), OpusHeadError::kBadChannelCount},
    {"ThreeChannelsFamily0", Head(3, 0), OpusHeadError::kBadChannelCount},
    {"NineChannelsFamily1", Head(9, 1, {5, 4, 0, 1, 2, 3, 4, 5, 6, 7, 8}), OpusHeadError::kBadChannelCount},
    {"Family2", Head(4, 2, {4, 0, 0, 1, 2, 3}), OpusHeadError::kUnsupportedFamily},
    {"Family255", Head(2, 255, {2, 0, 0, 1}), OpusHeadError::kUnsupportedFamily},
    {"NoStreams", Head(2, 1, {0, 0, 0, 1}), OpusHeadError::kBadStreamCounts},
    {"MoreCoupledThanStreams", Head(2, 1, {1, 2, 0, 1}), OpusHeadError::kBadStreamCounts},
    {"MappingPastTheStreams", Changed(kSurround, 26, 6), OpusHeadError::kMappingOutOfRange},
};

INSTANTIATE_TEST_SUITE_P(Heads, OpusHeadCases, testing::ValuesIn(kHeadCases),
                         [](const testing::TestParamInfo<HeadCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(OpusHeadFields, Parse_Surround51GivesStreamsCouplingMappingAndGain) {
  std::vector<uint8_t> bytes = kSurround;
  bytes[16] = 0x00;
  bytes[17] = 0xFF;  // -1 dB in Q7.8
  OpusHead head;
  ASSERT_EQ(OpusHeadError::kNone, ParseOpusHead(bytes.data(), uint32_t(bytes.size()), &head));
  EXPECT_EQ(6, head.channels);
  EXPECT_EQ(312u, head.preSkip);
  EXPECT_EQ(48000u, head.inputRate);
  EXPECT_EQ(-256, head.outputGain);
  EXPECT_EQ(1, head.mappingFamily);
  EXPECT_EQ(4, head.streams);
  EXPECT_EQ(2, head.coupledStreams);
  const uint8_t mapping[6] = {0, 4, 1, 2, 3, 5};
  EXPECT_TRUE(std::equal(mapping, mapping + 6, head.mapping));
}

TEST_F(OpusDecoderTest, Create_TrackWithoutChannelsOrNotOpusGivesErrorOne) {
  for (int variant = 0; variant < 2; ++variant) {
    AudioMetadata metadata = StereoTrack().metadata;
    if (variant == 0) metadata.channels = 0;
    if (variant == 1) metadata.codec = AudioCodecVorbis;
    EncodedFrameQueue input{SpanLimit{30000000000ll}};
    OpusAudioDecoder* decoder =
        KivNew<OpusAudioDecoder>("Test/OpusAudioDecoder", "test", __LINE__, metadata, input);
    ASSERT_NE(nullptr, decoder);
    EXPECT_EQ(AudioDecoderErrorUnsupported, decoder->GetError()) << variant;
    input.Stop();
    KivDelete(decoder);
  }
}

// Packets that do not decode: their audio is missing, the rest plays, and
// only a run of 30 is reported.
const std::vector<std::vector<uint8_t>> kBadPackets = {
    {},                  // empty
    {0x03, 0x00},        // code 3 with no frames
    {0x03, 0x3F},        // code 3: 63 frames of 10 ms, past the 120 ms a packet may hold
    {0x02, 0xFC, 0xFF},  // code 2 whose first frame is longer than the packet
};

TEST_F(OpusDecoderTest, CorruptPacket_IsSkippedAndTheOthersDecode) {
  const OpusTrack track = StereoTrack();
  for (const std::vector<uint8_t>& bad : kBadPackets) {
    SCOPED_TRACE(testing::PrintToString(bad));
    Rig& r = MakeRig(track.metadata);
    r.Start();
    for (size_t i = 0; i < track.blocks.size(); ++i) {
      if (i == 10) {
        r.PushBytes(track.blocks[i].timestamp, bad);
      } else {
        r.Push(track.blocks[i]);
      }
    }
    std::vector<int16_t> samples = Interleaved(vorbistest::AudioOnly(r.StopAndDrain()));
    EXPECT_EQ(AudioDecoderErrorNone, r.decoder->GetError());
    EXPECT_EQ((LoadReference("vp9_opus").frames - 960) * 2, samples.size());
    rig.reset();
  }
}

TEST_F(OpusDecoderTest, Undecodable_ThirtyInARowReportErrorThreeAndGoodPacketsStillPlay) {
  const OpusTrack track = StereoTrack();
  Rig& r = MakeRig(track.metadata);
  r.Start();
  for (size_t i = 0; i < 29; ++i) r.PushBytes(i * kPacket, kBadPackets[i % kBadPackets.size()]);
  ASSERT_TRUE(r.counter.WaitFor(29));
  EXPECT_EQ(AudioDecoderErrorNone, r.decoder->GetError()) << "29 are not yet a run";
  r.PushBytes(29 * kPacket, kBadPackets[1]);
  ASSERT_TRUE(r.counter.WaitFor(30));
  EXPECT_EQ(AudioDecoderErrorUndecodable, r.decoder->GetError());
  for (size_t i = 30; i < 40; ++i) r.Push(track.blocks[i]);
  std::vector<Pcm> frames = r.StopAndDrain();
  EXPECT_EQ(10u, vorbistest::AudioOnly(frames).size()) << "the stream recovered";
  EXPECT_EQ(AudioDecoderErrorUndecodable, r.decoder->GetError()) << "the error stays";
}

// Random bytes through the decoder: whatever libopus makes of them, nothing
// crashes, every frame is the track's shape, and the end comes.
TEST_F(OpusDecoderTest, Garbage_NeverCrashesAndEnds) {
  AudioMetadata metadata;
  metadata.codec = AudioCodecOpus;
  metadata.channels = 6;
  metadata.sampleRate = kRate;
  metadata.codecData[0].Assign(kSurround.data(), uint32_t(kSurround.size()));
  Rig& r = MakeRig(metadata);
  r.Start();
  uint32_t seed = 12345;
  std::vector<std::vector<uint8_t>> packets(200);
  for (std::vector<uint8_t>& p : packets) {
    p.resize((seed = seed * 1664525u + 1013904223u) % 400);
    for (uint8_t& b : p) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  }
  for (size_t i = 0; i < packets.size(); ++i) r.PushBytes(i * kPacket, packets[i]);
  for (const Pcm& f : vorbistest::AudioOnly(r.StopAndDrain())) {
    EXPECT_EQ(6, f.channels);
    EXPECT_GT(f.samples, 0);
    EXPECT_LE(f.samples, 5760);
  }
}

TEST_F(OpusDecoderTest, Memory_FailingTheDecoderStateOrScratchGivesErrorOne) {
  for (const char* tag : {"OpusAudioDecoder::m_decoder", "OpusAudioDecoder::m_scratch", "KivThread::params"}) {
    SCOPED_TRACE(tag);
    vell::FailAllocationsWithTag(tag);
    Rig& r = MakeRig(StereoTrack().metadata);
    r.decoder = CreateAudioDecoder(r.metadata, r.input);
    vell::ClearAllocationFailures();
    ASSERT_NE(nullptr, r.decoder);
    EXPECT_EQ(AudioDecoderErrorUnsupported, r.decoder->GetError());
    rig.reset();
  }
}

TEST_F(OpusDecoderTest, Memory_NoFramesForThirtyPacketsReportsErrorTwoAndStopsTheOutput) {
  const OpusTrack track = StereoTrack();
  Rig& r = MakeRig(track.metadata);
  r.Start();
  vell::FailAllocationsWithTag("PcmFrame");
  for (size_t i = 0; i < 40; ++i) r.Push(track.blocks[i]);
  ASSERT_TRUE(r.counter.WaitFor(40));
  EXPECT_EQ(AudioDecoderErrorOutOfMemory, r.decoder->GetError());
  EXPECT_TRUE(r.Output().IsStopped());
  vell::ClearAllocationFailures();
}

TEST_F(OpusDecoderTest, Destroy_WhileBlockedOnAFullOutputReturns) {
  const OpusTrack track = StereoTrack();
  Rig& r = MakeRig(track.metadata);
  r.Start();
  r.PushAll(track);
  // A marker and 29 packets fill the 30 frames; the 30th packet's push waits.
  ASSERT_TRUE(r.counter.WaitFor(29));
  rig.reset();
}

TEST_F(OpusDecoderTest, Pool_FramesAreReusedOnceTheyComeBack) {
  const uint64_t before = vell::GetTagUsage("PcmFrame").totalAllocations;
  const OpusTrack track = StereoTrack();
  Rig& r = MakeRig(track.metadata);
  r.Start();
  r.PushAll(track);
  r.StopAndDrain();
  // The queue's 30, the marker, the first and last packets' odd sizes, and
  // the few the consumer holds on to while the decoder is ahead.
  EXPECT_LE(vell::GetTagUsage("PcmFrame").totalAllocations - before, 36u);
}

}  // namespace
