// WebMParser seeking outside loop mode: the demuxer repositions at the cue
// point at or before the target, each queue starts again with a flush
// marker, and blocks before the target carry the skip flag until the first
// block at or after it.
#include <gtest/gtest.h>

#include "tests/webm_test_support.h"

namespace {

using namespace webmtest;

// Where the reader stands when Seek arrives.
enum class When { AfterEnd, BlockedInFullQueue };

struct SeekCase {
  const char* file;
  uint32_t mask;
  When when;
  MediaTime target;
  MediaTime cue;     // the cue point at or before the target: the seek track's first block
  MediaTime marker;  // the first block read: of that cue's cluster, or of one before it
  uint32_t seekTrack;
};

// The frames the listing predicts from the cluster that starts at `marker`:
// per track, in file order, with the skip flag of the reading rule.
struct Expected {
  std::vector<Row> rows;
  std::vector<bool> before;
};

Expected Predict(const std::vector<Row>& listing, const SeekCase& c, uint32_t track) {
  size_t start = 0;
  while (start < listing.size() && listing[start].timestamp != c.marker) ++start;
  EXPECT_LT(start, listing.size());
  Expected expected;
  bool skipping = true;
  for (size_t i = start; i < listing.size(); ++i) {
    if (listing[i].timestamp >= c.target) skipping = false;
    if (listing[i].track != track) continue;
    // The seek track starts at its key frame, however early the reading
    // starts for the other track.
    if (track == c.seekTrack && listing[i].timestamp < c.cue) continue;
    expected.rows.push_back(listing[i]);
    expected.before.push_back(skipping);
  }
  return expected;
}

// Pops what a seek left in front of its marker (at most the one block the
// reader was pushing when Seek flushed), then the marker, then the rest.
std::vector<Seen> FramesAfterMarker(EncodedFrameQueue* queue, MediaTime markerTime) {
  std::vector<Seen> seen = Drain(queue);
  size_t marker = 0;
  while (marker < seen.size() && !seen[marker].marker) ++marker;
  EXPECT_LE(marker, 1u) << "frames ahead of the marker";
  EXPECT_LT(marker, seen.size()) << "no marker";
  if (marker >= seen.size()) return {};
  EXPECT_EQ(seen[marker].timestamp, markerTime);
  EXPECT_FALSE(seen[marker].beforeSeekTarget);
  EXPECT_EQ(
      std::count_if(seen.begin() + marker + 1, seen.end(), [](const Seen& s) { return s.marker; }),
      0);
  return std::vector<Seen>(seen.begin() + marker + 1, seen.end());
}

class ParserSeek : public testing::TestWithParam<SeekCase> {};

TEST_P(ParserSeek, LandsOnTheCueAtOrBeforeTheTargetAndFlagsEarlierBlocks) {
  const SeekCase& c = GetParam();
  std::vector<Row> listing = ListingOf(c.file);
  NoLeaks noLeaks;
  ParserUnderTest parser(c.file, c.mask);
  ASSERT_TRUE(parser.WaitForMetadata());
  EncodedFrameQueue* queues[2] = {parser->GetVideoQueue(), parser->GetAudioQueue()};
  if (c.when == When::AfterEnd) {
    Drain(queues[1]);  // audio first: while it is queued, video has no bound
    Drain(queues[0]);
  } else {
    ASSERT_TRUE(WaitUntil([&] { return queues[0]->Count() == 30; }));
  }
  parser->Seek(c.target);
  for (EncodedFrameQueue* queue : queues) {
    if (!queue) continue;
    std::vector<Seen> seen = FramesAfterMarker(queue, c.marker);
    ASSERT_FALSE(seen.empty());
    uint32_t track = seen[0].track;
    if (track == c.seekTrack) {
      EXPECT_EQ(seen[0].timestamp, c.cue);
      EXPECT_EQ(seen[0].key, 1);
    }
    Expected expected = Predict(listing, c, track);
    ExpectMatches(seen, expected.rows, 0, "track " + std::to_string(track));
    for (size_t i = 0; i < seen.size() && i < expected.before.size(); ++i) {
      EXPECT_EQ(seen[i].beforeSeekTarget, expected.before[i]) << "frame " << i;
    }
  }
  EXPECT_EQ(parser->GetError(), ParserErrorNone);
}

// Cue times and cluster starts as the fixtures' Cues and Clusters give them
// (ffmpeg starts each cluster with the audio block just before the key frame).
const SeekCase kSeekCases[] = {
    {"vp8_vorbis.webm", kAudioAndVideo, When::AfterEnd, 1000 * kMs, 803 * kMs, 783 * kMs, 1},
    {"vp8_vorbis.webm", kAudioAndVideo, When::AfterEnd, 803 * kMs, 803 * kMs, 783 * kMs, 1},
    // Before every cue point: the first one.
    {"vp8_vorbis.webm", kAudioAndVideo, When::AfterEnd, 1 * kMs, 3 * kMs, 0, 1},
    {"vp8_vorbis.webm", kTrackMaskVideo, When::AfterEnd, 1700 * kMs, 1603 * kMs, 1594 * kMs, 1},
    {"cues_front.webm", kAudioAndVideo, When::AfterEnd, 1000 * kMs, 803 * kMs, 783 * kMs, 1},
    {"audio_track_first.webm", kAudioAndVideo, When::AfterEnd, 500 * kMs, 403 * kMs, 399 * kMs, 2},
    {"unknown_size_clusters.webm", kAudioAndVideo, When::AfterEnd, 1300 * kMs, 1203 * kMs,
     1188 * kMs, 1},
    {"video_only.webm", kTrackMaskVideo, When::AfterEnd, 500 * kMs, 333 * kMs, 333 * kMs, 1},
    {"audio_only.webm", kAudioAndVideo, When::AfterEnd, 1500 * kMs, 0, 0, 1},
    {"two_audio.webm", kAudioAndVideo, When::AfterEnd, 1000 * kMs, 803 * kMs, 783 * kMs, 1},
    {"sample.webm", kAudioAndVideo, When::AfterEnd, 2500 * kMs, 2003 * kMs, 2000 * kMs, 1},
    {"sample.webm", kTrackMaskVideo, When::BlockedInFullQueue, 2500 * kMs, 2003 * kMs, 2000 * kMs,
     1},
    {"sample.webm", kTrackMaskVideo, When::BlockedInFullQueue, 500 * kMs, 3 * kMs, 0, 1},
    // With Opus audio the reader starts the track's SeekPreRoll (80 ms)
    // before the target, so for a target on a cue point it reads from the
    // cue before it; the video still starts at the target's own key frame,
    // as it does without audio.
    {"vp9_opus.webm", kAudioAndVideo, When::AfterEnd, 1207 * kMs, 1207 * kMs, 801 * kMs, 1},
    {"vp9_opus.webm", kAudioAndVideo, When::AfterEnd, 1250 * kMs, 1207 * kMs, 801 * kMs, 1},
    {"vp9_opus.webm", kAudioAndVideo, When::AfterEnd, 1300 * kMs, 1207 * kMs, 1201 * kMs, 1},
    {"vp9_opus.webm", kTrackMaskVideo, When::AfterEnd, 1207 * kMs, 1207 * kMs, 1201 * kMs, 1},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, ParserSeek, testing::ValuesIn(kSeekCases),
                         [](const testing::TestParamInfo<SeekCase>& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.rfind('.')) + "_" +
                                  std::to_string(info.param.target / kMs) + "ms_" +
                                  (info.param.mask == kTrackMaskVideo ? "video" : "both") +
                                  (info.param.when == When::AfterEnd ? "_after_end" : "_blocked");
                         });

// A seek the stream refuses (a download that cannot reach the position yet)
// is tried again until the stream serves it: nothing tells the reader when
// that will be.
TEST(WebMParserSeek, Seek_RefusedByTheStreamIsServedOnceTheStreamRecovers) {
  ParserUnderTest parser("vp8_vorbis.webm", kAudioAndVideo);
  ASSERT_TRUE(parser.WaitForMetadata());
  EncodedFrameQueue* video = parser->GetVideoQueue();
  ASSERT_TRUE(WaitUntil([&] { return video->IsStopped(); }));
  Drain(parser->GetAudioQueue());
  Drain(video);
  parser.Stream().SetFailing(true);
  const uint32_t before = parser.Stream().SeekCalls();
  parser->Seek(1300 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return parser.Stream().SeekCalls() >= before + 4; })) << "never tried again";
  EXPECT_EQ(0u, video->Count()) << "nothing comes while the stream refuses";
  parser.Stream().SetFailing(false);
  Drain(parser->GetAudioQueue());
  std::vector<Seen> seen = Drain(video);
  ASSERT_FALSE(seen.empty()) << "the seek was never served";
  EXPECT_TRUE(seen.front().marker);
}

TEST(WebMParserSeek, Seek_NewerTargetReplacesTheOneBeforeIt) {
  ParserUnderTest parser("vp8_vorbis.webm", kAudioAndVideo);
  ASSERT_TRUE(parser.WaitForMetadata());
  EncodedFrameQueue* video = parser->GetVideoQueue();
  ASSERT_TRUE(WaitUntil([&] { return video->IsStopped(); }));
  parser->Seek(300 * kMs);
  parser->Seek(1300 * kMs);
  Drain(parser->GetAudioQueue());
  std::vector<Seen> seen = Drain(video);
  // Whatever the first seek queued was flushed by the second; the last
  // marker starts the second target's cluster.
  size_t last = seen.size();
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].marker) last = i;
  }
  ASSERT_LT(last + 1, seen.size());
  EXPECT_EQ(seen[last].timestamp, 1188 * kMs);
  EXPECT_EQ(seen[last + 1].timestamp, 1203 * kMs);
}

// Without Cues the file is read again from its start: the blocks before
// the target go out flagged, so the seek completes instead of hanging.
TEST(WebMParserSeek, Seek_WithoutCuesRereadsFromTheStartWithBlocksFlagged) {
  NoLeaks noLeaks;
  ParserUnderTest parser("no_cues.webm", kTrackMaskVideo);
  ASSERT_TRUE(parser.WaitForMetadata());
  EncodedFrameQueue* video = parser->GetVideoQueue();
  ASSERT_EQ(50u, Drain(video).size());  // to the end: the queue is stopped now
  parser->Seek(1000 * kMs);
  std::vector<Seen> seen = Drain(video);
  EXPECT_EQ(parser->GetError(), ParserErrorNone);
  ASSERT_GT(seen.size(), 2u);
  EXPECT_TRUE(seen[0].marker);
  EXPECT_LT(seen[1].timestamp, 100 * kMs);  // from the start again
  size_t flagged = 0, shown = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].beforeSeekTarget, seen[i].timestamp < 1000 * kMs) << seen[i].timestamp;
    (seen[i].beforeSeekTarget ? flagged : shown)++;
  }
  EXPECT_EQ(50u, flagged + shown);
  EXPECT_GT(flagged, 20u);
  EXPECT_GT(shown, 20u);
}

TEST(WebMParserSeek, Marker_AnswersEveryGetterAsAnEmptyFrame) {
  ParserUnderTest parser("video_only.webm", kTrackMaskVideo);
  ASSERT_TRUE(parser.WaitForMetadata());
  EncodedFrameQueue* video = parser->GetVideoQueue();
  ASSERT_TRUE(WaitUntil([&] { return video->IsStopped(); }));
  parser->Seek(500 * kMs);
  EncodedFrameQueue::Handle marker = video->Pop();
  ASSERT_TRUE(marker);
  ASSERT_TRUE(marker->IsFlushMarker());
  EXPECT_EQ(marker->GetDataCount(), 0u);
  EXPECT_EQ(marker->GetTimestamp(), 333 * kMs);
  EXPECT_FALSE(marker->IsBeforeSeekTarget());
  const uint8_t* data = reinterpret_cast<const uint8_t*>(&marker);
  uint32_t size = 77;
  EXPECT_FALSE(marker->GetData(0, &data, &size));
  EXPECT_FALSE(marker->GetAdditionalData(&data, &size));
  // Outputs are left alone for a marker.
  EXPECT_EQ(data, reinterpret_cast<const uint8_t*>(&marker));
  EXPECT_EQ(size, 77u);
  // A block: an index past the lace count and a missing BlockAdditional give
  // null and 0.
  EncodedFrameQueue::Handle block = video->Pop();
  ASSERT_TRUE(block);
  EXPECT_FALSE(block->GetData(block->GetDataCount(), &data, &size));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  size = 77;
  data = reinterpret_cast<const uint8_t*>(&marker);
  EXPECT_FALSE(block->GetAdditionalData(&data, &size));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

}  // namespace

namespace {

// Waits, as long as a stalled reader could plausibly need, for `queue` to
// stop; false if it never does (the reader no longer serves it).
bool StopsWithin10s(EncodedFrameQueue* queue) {
  return WaitUntil([&] { return queue->IsStopped(); }, std::chrono::milliseconds(10000));
}

}  // namespace

// Damage is read past at the next Cluster, or ends the data where none
// follows: a seek after it is still served, and reading from there meets
// the damage again the same way and stops the queues at the same end.
TEST(WebMParserSeekAfterError, SeekAfterAReadError_IsServedAndTheQueuesStopAgain) {
  for (const char* file : {"garbage_in_cluster.webm", "huge_block_size.webm"}) {
    SCOPED_TRACE(file);
    NoLeaks noLeaks;
    ParserUnderTest parser(file, kAudioAndVideo);
    ASSERT_TRUE(parser.WaitForMetadata());
    EncodedFrameQueue* audio = parser->GetAudioQueue();
    EncodedFrameQueue* video = parser->GetVideoQueue();
    size_t audioBlocks = Drain(audio).size();
    size_t videoBlocks = Drain(video).size();
    ASSERT_EQ(parser->GetError(), ParserErrorCorruptStream);
    parser->Seek(0);
    ASSERT_TRUE(StopsWithin10s(audio));
    ASSERT_TRUE(StopsWithin10s(video));
    std::vector<Seen> audioAgain = Drain(audio);
    std::vector<Seen> videoAgain = Drain(video);
    ASSERT_FALSE(audioAgain.empty());
    ASSERT_FALSE(videoAgain.empty());
    EXPECT_TRUE(audioAgain.front().marker);
    EXPECT_TRUE(videoAgain.front().marker);
    EXPECT_EQ(audioAgain.size(), audioBlocks + 1);
    EXPECT_EQ(videoAgain.size(), videoBlocks + 1);
    EXPECT_EQ(parser->GetError(), ParserErrorCorruptStream) << "an error, once told, stays";
  }
}

// Positioned by the later time, flagged by the earlier: the blocks between
// the key frame and `from` go out flagged, those after it do not; a `from`
// before the key frame flags none (Seek(from) would start a key frame earlier).
TEST(WebMParserSeek, SeekShowingFrom_PositionsByTheTimeFlagsByFrom) {
  struct Case {
    MediaTime time, from;
    MediaTime first;    // the key frame it starts at
    size_t flagged;     // blocks flagged before the first that is not
  };
  // controls.webm: a picture every 40 ms from 3 ms, a key frame every 25.
  const Case cases[] = {
      {2500 * kMs, 2300 * kMs, 2003 * kMs, 8},  // 2.003 .. 2.283
      {2100 * kMs, 1900 * kMs, 2003 * kMs, 0},  // Seek(1.9) starts at 1.003
      {2100 * kMs, 2100 * kMs, 2003 * kMs, 3},  // as Seek(2.1)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.time << " from " << c.from);
    ParserUnderTest parser("controls.webm", kTrackMaskVideo);
    ASSERT_TRUE(parser.WaitForMetadata());
    parser->SeekShowingFrom(c.time, c.from);
    std::vector<Seen> seen = Drain(parser->GetVideoQueue());
    size_t last = seen.size();
    for (size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].marker) last = i;
    }
    ASSERT_LT(last + 1, seen.size());
    EXPECT_EQ(seen[last + 1].timestamp, c.first);
    size_t flagged = 0;
    while (last + 1 + flagged < seen.size() && seen[last + 1 + flagged].beforeSeekTarget) ++flagged;
    EXPECT_EQ(flagged, c.flagged);
    for (size_t i = last + 1 + flagged; i < seen.size(); ++i) EXPECT_FALSE(seen[i].beforeSeekTarget) << i;
  }
}
