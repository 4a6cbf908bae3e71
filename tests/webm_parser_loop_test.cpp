// WebMParser in loop mode: the file is read once and replayed from memory
// with timestamps that grow by the pass length (with audio, the samples it
// decodes to; without, where the blocks end), and seeks work in every state
// of the reader.
#include <gtest/gtest.h>

#include "tests/ebml_writer.h"
#include "tests/webm_test_support.h"

namespace {

using namespace webmtest;

constexpr MediaTime kVp8VorbisDuration = 2003 * kMs;
// One pass of sound is the samples the file decodes to, as ffmpeg counts
// them (ffmpeg -i FILE -f s16le -: bytes / 2 / channels).
constexpr MediaTime PassOf(uint64_t samples, uint64_t rate) {
  return samples / rate * kNanosecondsPerSecond + samples % rate * kNanosecondsPerSecond / rate;
}
constexpr MediaTime kVp8VorbisPass = PassOf(96832, 48000);
// Video alone: its last block (3963 ms) plus its DefaultDuration (40 ms).
constexpr MediaTime kSampleVideoPass = 4003 * kMs;

// Pass k of `rows` as the queue must carry it.
void ExpectPasses(const std::vector<Seen>& seen, const std::vector<Row>& rows, MediaTime passLength,
                  size_t passes, const std::string& what) {
  ASSERT_EQ(seen.size(), rows.size() * passes) << what;
  for (size_t k = 0; k < passes; ++k) {
    std::vector<Seen> pass(seen.begin() + k * rows.size(), seen.begin() + (k + 1) * rows.size());
    ExpectMatches(pass, rows, k * passLength, what + " pass " + std::to_string(k));
    for (const Seen& s : pass) EXPECT_FALSE(s.beforeSeekTarget);
  }
}

// The Duration is not the pass: muxers round it or take it from the longer
// or the padded track, and a pass of another length than the sound's would
// move the pictures against the sound on every pass.
TEST(WebMParserLoop, Replay_TimestampsGrowByThePassLengthOfTheDataOnEveryPass) {
  struct Case {
    const char* file;
    uint32_t mask;
    MediaTime duration, passLength;
    uint32_t videoTrack, audioTrack;  // 0: not queued
  } cases[] = {
      {"vp8_vorbis.webm", kAudioAndVideo, kVp8VorbisDuration, kVp8VorbisPass, 1, 2},
      {"audio_only.webm", kAudioAndVideo, 2003 * kMs, PassOf(88640, 44100), 0, 1},
      {"vp9_vorbis.webm", kAudioAndVideo, 2003 * kMs, PassOf(88640, 44100), 1, 2},
      {"laced_vorbis.webm", kAudioAndVideo, 2018 * kMs, kVp8VorbisPass, 1, 2},
      // Video alone: 30 blocks ahead.
      {"sample.webm", kTrackMaskVideo, 4003 * kMs, kSampleVideoPass, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<Row> listing = ListingOf(c.file);
    NoLeaks noLeaks;
    ParserUnderTest parser(c.file, c.mask, 0, /*loop=*/true);
    ASSERT_TRUE(parser.WaitForMetadata());
    EXPECT_EQ(parser->GetDuration(), c.duration);
    constexpr size_t kPasses = 4;
    EncodedFrameQueue* audio = parser->GetAudioQueue();
    EncodedFrameQueue* video = parser->GetVideoQueue();
    ASSERT_EQ(audio != nullptr, c.audioTrack != 0);
    ASSERT_EQ(video != nullptr, c.videoTrack != 0);
    std::vector<Row> audioRows = RowsOfTrack(listing, c.audioTrack);
    std::vector<Row> videoRows = RowsOfTrack(listing, c.videoTrack);
    if (audio)
      ExpectPasses(Drain(audio, audioRows.size() * kPasses), audioRows, c.passLength, kPasses,
                   "audio");
    if (video)
      ExpectPasses(Drain(video, videoRows.size() * kPasses), videoRows, c.passLength, kPasses,
                   "video");
    EXPECT_EQ(parser->GetLoopPassLength(), c.passLength);
    EXPECT_EQ(parser->GetError(), ParserErrorNone);
    // The replay reads nothing: how far the file was read stays put.
    MediaTime newest = 0;
    for (const std::vector<Row>* rows : {&audioRows, &videoRows}) {
      if (!rows->empty()) newest = std::max(newest, rows->back().timestamp);
    }
    EXPECT_EQ(parser->GetDownloadedMediaTime(), newest);
  }
}

// Opus: the packets' samples less the pre-skip and the DiscardPadding of the
// last block (96 960 - 312 - 648 = 96 000), laced or not.
TEST(WebMParserLoop, PassLength_OpusIsItsSamplesLessPreSkipAndPadding) {
  for (const char* file : {"vp9_opus.webm", "laced_fixed.webm", "av1_opus_odd.webm"}) {
    SCOPED_TRACE(file);
    NoLeaks noLeaks;
    ParserUnderTest parser(file, kAudioAndVideo, 0, /*loop=*/true);
    ASSERT_TRUE(parser.WaitForMetadata());
    const size_t rows = RowsOfTrack(ListingOf(file), 2).size();
    // A block of the second pass: the reader has read the file through.
    std::vector<Seen> seen = Drain(parser->GetAudioQueue(), rows + 1);
    ASSERT_EQ(seen.size(), rows + 1);
    EXPECT_EQ(parser->GetLoopPassLength(), PassOf(96000, 48000));
    EXPECT_EQ(seen.back().loopOffset, PassOf(96000, 48000));
  }
}

// Without Duration the pass is as long with audio: the samples it decodes to.
TEST(WebMParserLoop, Replay_WithoutDurationAPassEndsWhereItsBlocksEnd) {
  for (const char* file : {"no_duration.webm", "live.webm"}) {
    SCOPED_TRACE(file);
    std::vector<Row> listing = ListingOf(file);
    ParserUnderTest parser(file, kAudioAndVideo, 0, /*loop=*/true);
    ASSERT_TRUE(parser.WaitForMetadata());
    EXPECT_EQ(parser->GetDuration(), 0u);
    std::vector<Row> audioRows = RowsOfTrack(listing, 2);
    std::vector<Row> videoRows = RowsOfTrack(listing, 1);
    std::vector<Seen> audio = Drain(parser->GetAudioQueue(), audioRows.size() + 1);
    ASSERT_EQ(audio.size(), audioRows.size() + 1);
    MediaTime passLength = audio.back().timestamp - audioRows[0].timestamp;
    EXPECT_EQ(passLength, kVp8VorbisPass);
    EXPECT_EQ(parser->GetLoopPassLength(), kVp8VorbisPass);
    ExpectPasses(Drain(parser->GetVideoQueue(), videoRows.size() * 3), videoRows, passLength, 3,
                 "video");
  }
}

// Crafted one-track files: where the pass ends for each way a block's
// length can be known.
ebml::Bytes VideoFile(ebml::Bytes trackExtra, std::initializer_list<ebml::Bytes> blocks,
                      ebml::Bytes info = ebml::Info()) {
  using namespace ebml;
  Bytes entry = Cat(
      {Uint(id::kTrackNumber, 1), Uint(id::kTrackType, 1), String(id::kCodecId, "V_VP8"),
       Master(id::kVideo, {Uint(id::kPixelWidth, 16), Uint(id::kPixelHeight, 16)}), trackExtra});
  Bytes cluster = Uint(id::kTimecode, 0);
  for (const Bytes& block : blocks) Append(cluster, block);
  return File({info, Master(id::kTracks, {Element(id::kTrackEntry, entry)}),
               Element(id::kCluster, cluster)});
}

ebml::Bytes Grouped(int16_t timecode, uint64_t duration) {
  using namespace ebml;
  return Master(id::kBlockGroup, {Element(id::kBlock, BlockBody(1, timecode, 0, {1, 2, 3})),
                                  Uint(id::kBlockDuration, duration)});
}

TEST(WebMParserLoop, Replay_PassLengthFollowsBlockDurationThenDefaultDurationThenSpacing) {
  using namespace ebml;
  const Bytes frame = {1, 2, 3};
  struct Case {
    const char* what;
    Bytes file;
    MediaTime passLength;
  } cases[] = {
      {"DefaultDuration",
       VideoFile(Uint(id::kDefaultDuration, 40 * kMs),
                 {SimpleBlock(1, 0, frame), SimpleBlock(1, 40, frame), SimpleBlock(1, 80, frame)}),
       120 * kMs},
      {"BlockDuration", VideoFile({}, {Grouped(0, 50), Grouped(40, 50), Grouped(80, 50)}),
       130 * kMs},
      {"mean spacing",
       VideoFile({},
                 {SimpleBlock(1, 0, frame), SimpleBlock(1, 40, frame), SimpleBlock(1, 100, frame)}),
       150 * kMs},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    NoLeaks noLeaks;
    ParserUnderTest parser(c.file, kTrackMaskVideo, 0, /*loop=*/true);
    ASSERT_TRUE(parser.WaitForMetadata());
    std::vector<Seen> seen = Drain(parser->GetVideoQueue(), 7);
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[3].timestamp, c.passLength);
    EXPECT_EQ(seen[6].timestamp, 2 * c.passLength);
  }
}

// A Duration of 1 ns over blocks that share one timestamp would let the
// 30 s span of the audio queue admit replayed frames without end; every
// pass still moves the clock forward by a sane amount and the reader blocks.
TEST(WebMParserLoop, Replay_HostileTinyDurationStillFillsTheAudioQueue) {
  using namespace ebml;
  const Bytes frame = {9, 9};
  Bytes info = Master(id::kInfo, {Uint(id::kTimecodeScale, 1), Float(id::kDuration, 1.0)});
  Bytes file = File(
      {info, Master(id::kTracks, {AudioTrack(1, "A_OPUS", {})}),
       Cluster(0, {SimpleBlock(1, 0, frame), SimpleBlock(1, 0, frame), SimpleBlock(1, 0, frame)})});
  NoLeaks noLeaks;
  ParserUnderTest parser(file, kAudioAndVideo, 0, /*loop=*/true);
  ASSERT_TRUE(parser.WaitForMetadata());
  EXPECT_EQ(parser->GetDuration(), 1u);
  EncodedFrameQueue* audio = parser->GetAudioQueue();
  ASSERT_TRUE(WaitUntil([&] { return audio->IsFull(); }));  // would never happen at 1 ns a pass
  std::vector<Seen> seen = Drain(audio, 6);
  EXPECT_GT(seen[3].timestamp, seen[0].timestamp);
  EXPECT_EQ(seen[4].timestamp, seen[3].timestamp);
}

// An audio track with no blocks never fills the audio queue, which is all
// that bounds video while audio is asked for: replayed video is held to the
// bound used for video alone.
TEST(WebMParserLoop, Replay_VideoStaysBoundedWhenTheAudioTrackHasNoBlocks) {
  using namespace ebml;
  const Bytes frame = {1, 2, 3};
  Bytes entry =
      Master(id::kTrackEntry,
             {Uint(id::kTrackNumber, 1), Uint(id::kTrackType, 1), String(id::kCodecId, "V_VP8"),
              Master(id::kVideo, {Uint(id::kPixelWidth, 16), Uint(id::kPixelHeight, 16)})});
  Bytes file = File({Info(), Master(id::kTracks, {entry, AudioTrack(2, "A_OPUS", {})}),
                     Cluster(0, {SimpleBlock(1, 0, frame), SimpleBlock(1, 40, frame)})});
  NoLeaks noLeaks;
  ParserUnderTest parser(file, kAudioAndVideo, 0, /*loop=*/true);
  ASSERT_TRUE(parser.WaitForMetadata());
  ASSERT_NE(parser->GetAudioQueue(), nullptr);
  EncodedFrameQueue* video = parser->GetVideoQueue();
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(WaitUntil([&] { return video->Count() >= 30; }));
    EXPECT_LE(video->Count(), 30u);
    std::vector<Seen> seen = Drain(video, 10);
    EXPECT_EQ(seen.size(), 10u);
  }
}

// A pass whose only audio is one Vorbis packet decodes to nothing (each pass
// restarts the decoder, and a first packet only primes it), so replaying it
// would keep a controller waiting for sound for ever: the audio queue ends
// as one whose track retained nothing. The fixture is cut inside its first
// cluster, after its first audio block and before its first picture ends.
TEST(WebMParserLoop, Replay_AudioThatDecodesToNothingEndsItsQueue) {
  const std::vector<uint8_t> whole = LoadFixture("vp8_vorbis.webm");
  const std::vector<uint8_t> cut(whole.begin(), whole.begin() + 4550);
  NoLeaks noLeaks;
  ParserUnderTest parser(cut, kAudioAndVideo, 0, /*loop=*/true);
  ASSERT_TRUE(parser.WaitForMetadata());
  EncodedFrameQueue* audio = parser->GetAudioQueue();
  ASSERT_NE(audio, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return audio->IsStopped(); }));
  EXPECT_LE(audio->Count(), 1u);  // the first pass's packet, never a replay
}

// A cut file loops what it holds and says that it is cut, as it does played
// once; the whole file says nothing.
TEST(WebMParserLoop, CutFile_LoopsAndReportsTruncation) {
  const std::vector<uint8_t> whole = LoadFixture("vp8_vorbis.webm");
  const struct {
    size_t length;
    int32_t error;
  } cases[] = {{whole.size(), ParserErrorNone}, {whole.size() / 2, ParserErrorTruncated}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.length);
    NoLeaks noLeaks;
    ParserUnderTest parser(std::vector<uint8_t>(whole.begin(), whole.begin() + k.length), kAudioAndVideo, 0,
                           /*loop=*/true);
    ASSERT_TRUE(parser.WaitForMetadata());
    ASSERT_TRUE(WaitUntil([&] { return parser->GetLoopPassLength() != 0; }));  // the stream is read through
    EXPECT_EQ(parser->GetError(), k.error);
    EXPECT_FALSE(Drain(parser->GetVideoQueue(), 3).empty());  // and still replays
  }
}

// ---- seeking in loop mode ----

// The frames from the video key frame at or before `inPass` to the end of
// the pass, then the whole next pass: what a looped seek must deliver.
std::vector<Row> FromKeyFrame(const std::vector<Row>& rows, MediaTime inPass) {
  size_t key = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].key && rows[i].timestamp <= inPass) key = i;
  }
  return std::vector<Row>(rows.begin() + key, rows.end());
}

// Pops up to the marker (at most the one block being pushed when Seek
// flushed precedes it), checks it, and returns `count` frames after it.
std::vector<Seen> AfterMarker(EncodedFrameQueue* queue, MediaTime markerTime, size_t count) {
  std::vector<Seen> first = Drain(queue, 2);
  size_t marker = first[0].marker ? 0 : 1;
  EXPECT_TRUE(first[marker].marker);
  EXPECT_EQ(first[marker].timestamp, markerTime);
  std::vector<Seen> seen(first.begin() + marker + 1, first.end());
  std::vector<Seen> rest = Drain(queue, count - seen.size());
  seen.insert(seen.end(), rest.begin(), rest.end());
  return seen;
}

struct LoopSeekCase {
  const char* what;
  const char* file;
  uint32_t mask;
  MediaTime passLength;
  size_t framesBeforeSeek;  // video frames popped first (0: seek right after the headers)
  MediaTime target;
};

class ParserLoopSeek : public testing::TestWithParam<LoopSeekCase> {};

TEST_P(ParserLoopSeek, DeliveryResumesAtTheKeyFrameAndRunsIntoTheNextPass) {
  const LoopSeekCase& c = GetParam();
  std::vector<Row> rows = RowsOfTrack(ListingOf(c.file), 1);
  NoLeaks noLeaks;
  ParserUnderTest parser(c.file, c.mask, 0, /*loop=*/true);
  ASSERT_TRUE(parser.WaitForMetadata());
  EncodedFrameQueue* video = parser->GetVideoQueue();
  Drain(parser->GetAudioQueue(), c.framesBeforeSeek);
  Drain(video, c.framesBeforeSeek);
  if (c.mask == kTrackMaskVideo && c.framesBeforeSeek == 0) {
    ASSERT_TRUE(WaitUntil([&] { return video->IsFull(); }));
  }
  parser->Seek(c.target);
  MediaTime pass = c.target / c.passLength;
  std::vector<Row> tail = FromKeyFrame(rows, c.target - pass * c.passLength);
  MediaTime offset = pass * c.passLength;
  std::vector<Seen> seen =
      AfterMarker(video, tail[0].timestamp + offset, tail.size() + rows.size());
  ExpectMatches(std::vector<Seen>(seen.begin(), seen.begin() + tail.size()), tail, offset,
                "rest of the pass");
  ExpectMatches(std::vector<Seen>(seen.begin() + tail.size(), seen.end()), rows,
                offset + c.passLength, "next pass");
  bool skipping = true;
  for (const Seen& s : seen) {
    if (s.timestamp >= c.target) skipping = false;
    EXPECT_EQ(s.beforeSeekTarget, skipping && s.timestamp < c.target) << s.timestamp;
  }
  EXPECT_EQ(parser->GetError(), ParserErrorNone);
}

const LoopSeekCase kLoopSeekCases[] = {
    // During the replay: the reader has long finished the file.
    {"replay_third_pass", "vp8_vorbis.webm", kAudioAndVideo, kVp8VorbisPass, 120,
     2 * kVp8VorbisPass + 1000 * kMs},
    {"replay_back_to_first_pass", "vp8_vorbis.webm", kAudioAndVideo, kVp8VorbisPass, 120,
     500 * kMs},
    // During the first pass, the reader blocked in the full video queue: a
    // target ahead is read up to, one behind is served from memory; the
    // file's blocks are retained once either way.
    {"first_pass_ahead", "sample.webm", kTrackMaskVideo, kSampleVideoPass, 0, 2500 * kMs},
    {"first_pass_behind", "sample.webm", kTrackMaskVideo, kSampleVideoPass, 0, 500 * kMs},
    {"first_pass_to_a_later_pass", "sample.webm", kTrackMaskVideo, kSampleVideoPass, 0,
     3 * kSampleVideoPass + 1200 * kMs},
    // Loop mode serves seeks from memory, so a file without Cues seeks too.
    {"no_cues", "no_cues.webm", kAudioAndVideo, kVp8VorbisPass, 60, 1000 * kMs},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParserLoopSeek, testing::ValuesIn(kLoopSeekCases),
                         [](const testing::TestParamInfo<LoopSeekCase>& info) {
                           return std::string(info.param.what);
                         });

}  // namespace
