// WebMParser: what the reader delivers for good files, the metadata, track
// selection, the track mask, the start-up handshake and allocation failures.
// Seeking, loop mode and hostile input have files of their own.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <thread>

#include "tests/webm_test_support.h"
#include "videoplayer/webm/webm_parser.h"
#include "vell/log.h"
#include "vell/profiler.h"
#include "vell/registry.h"

namespace {

using namespace webmtest;

// ---- every good fixture: the queues carry exactly the committed listing ----

struct ListingCase {
  const char* file;
  // Zero-based position among the file's audio tracks, not a TrackNumber: for two_audio.webm, 0
  // selects track 2 and 1 selects track 3.
  int32_t audioIndex;
  uint32_t videoTrack;  // TrackNumber the video queue carries; 0: no queue
  uint32_t audioTrack;
};

class ParserListing : public testing::TestWithParam<ListingCase> {};

// Checks both directions of the contract: a selected track loses no block, and no block of another
// track slips into its queue. In two_audio.webm the rows of the unselected audio track are in the
// listing too, so a stray block would break the count.
TEST_P(ParserListing, QueuesCarryEveryBlockOfTheSelectedTracks) {
  const ListingCase& c = GetParam();
  std::vector<Row> rows = ListingOf(c.file);
  // Declared outside the inner block so that the parser, its queues and the popped frames are gone
  // before the destructor compares live blocks and bytes with the starting figures.
  NoLeaks noLeaks;
  {
    ParserUnderTest parser(c.file, kAudioAndVideo, c.audioIndex);
    // Must come before the queue getters. They do not wait for the headers and give null until the
    // reader has parsed them, whereas this call blocks on GetVideoMetadata.
    ASSERT_TRUE(parser.WaitForMetadata());
    EncodedFrameQueue* audio = parser->GetAudioQueue();
    EncodedFrameQueue* video = parser->GetVideoQueue();
    EXPECT_EQ(audio != nullptr, c.audioTrack != 0);
    EXPECT_EQ(video != nullptr, c.videoTrack != 0);
    // Audio first: while audio is queued the video queue takes everything.
    std::vector<Seen> audioSeen = Drain(audio);
    std::vector<Seen> videoSeen = Drain(video);
    // A case without audio needs no branch: Drain returns an empty list for a null queue, and no
    // row has track 0 because the listings count from 1. The same holds for video on the next
    // line.
    ExpectMatches(audioSeen, RowsOfTrack(rows, c.audioTrack), 0, "audio");
    ExpectMatches(videoSeen, RowsOfTrack(rows, c.videoTrack), 0, "video");
    // Read only after both drains, when the reader has gone through the whole file, so a late
    // failure would show here too.
    EXPECT_EQ(parser->GetError(), ParserErrorNone);
    EXPECT_TRUE(parser->IsMetadataReady());
  }
}

// Each row reads file, audio index, video TrackNumber, audio TrackNumber. In
// audio_track_first.webm the numbers are swapped, 2 and 1, so a parser that assumed video comes
// first would fail.
const ListingCase kListingCases[] = {
    {"vp8_vorbis.webm", 0, 1, 2},
    {"vp9_vorbis.webm", 0, 1, 2},
    {"video_only.webm", 0, 1, 0},
    {"audio_only.webm", 0, 0, 1},
    {"tone_lr.webm", 0, 0, 1},
    {"opus_audio.webm", 0, 1, 2},
    {"vp9_opus.webm", 0, 1, 2},
    {"opus_tone_1s.webm", 0, 0, 1},
    {"two_audio.webm", 0, 1, 2},
    {"two_audio.webm", 1, 1, 3},
    {"audio_track_first.webm", 0, 2, 1},
    {"sample.webm", 0, 1, 2},
    {"vp8_alpha.webm", 0, 1, 0},
    {"vp8_alpha_late.webm", 0, 1, 0},
    {"vp9_alpha.webm", 0, 1, 0},
    {"vp9_444.webm", 0, 1, 0},
    {"vp9_422.webm", 0, 1, 0},
    {"vp9_440.webm", 0, 1, 0},
    {"odd_size.webm", 0, 1, 0},
    {"odd_size_vp8.webm", 0, 1, 0},
    {"no_cues.webm", 0, 1, 2},
    {"cues_front.webm", 0, 1, 2},
    {"no_duration.webm", 0, 1, 2},
    {"live.webm", 0, 1, 2},
    {"unknown_size_clusters.webm", 0, 1, 2},
    {"laced_vorbis.webm", 0, 1, 2},
    {"laced_xiph.webm", 0, 1, 2},
    {"blockgroups.webm", 0, 1, 2},
    {"garbage_payload.webm", 0, 1, 2},
    // A subtitle track (TrackType 17) in front counts as neither.
    {"subtitles_first.webm", 0, 2, 3},
    {"vp9_10bit.webm", 0, 1, 0},
    {"no_bit_depth.webm", 0, 1, 2},
};

// Builds a test name that gtest accepts, which means letters, digits and underscores, with no
// repeats in a suite. The index keeps the two rows of two_audio.webm apart: two_audio_audio0 and
// two_audio_audio1.
std::string ListingName(const testing::TestParamInfo<ListingCase>& info) {
  std::string name = info.param.file;
  name = name.substr(0, name.rfind('.')) + "_audio" + std::to_string(info.param.audioIndex);
  for (char& ch : name) {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ParserListing, testing::ValuesIn(kListingCases), ListingName);

// ---- metadata ----

struct MetadataCase {
  const char* file;
  int32_t audioIndex;
  VideoMetadata video;
  AudioCodec audioCodec;
  uint32_t channels;
  uint32_t sampleRate;
  uint32_t codecItems;  // non-empty codecData items
  // In nanoseconds, so 2003000000 is 2.003 s. It is 0 for no_duration.webm and live.webm.
  MediaTime duration;
  uint32_t bitDepth;  // 0 when the track gives none
};

class ParserMetadata : public testing::TestWithParam<MetadataCase> {};

TEST_P(ParserMetadata, RecordsComeFromTheSelectedTracks) {
  const MetadataCase& c = GetParam();
  // No WaitForMetadata here: the metadata getters block by themselves until the reader has filled
  // the records.
  ParserUnderTest parser(c.file, kAudioAndVideo, c.audioIndex);
  const VideoMetadata& video = parser->GetVideoMetadata();
  const AudioMetadata& audio = parser->GetAudioMetadata();
  EXPECT_EQ(video.codec, c.video.codec);
  EXPECT_EQ(video.width, c.video.width);
  EXPECT_EQ(video.height, c.video.height);
  EXPECT_EQ(video.hasAlpha, c.video.hasAlpha);
  EXPECT_EQ(audio.codec, c.audioCodec);
  EXPECT_EQ(audio.channels, c.channels);
  EXPECT_EQ(audio.sampleRate, c.sampleRate);
  EXPECT_EQ(audio.bitDepth, c.bitDepth);
  uint32_t items = 0;
  // Adds 1 for each item that holds bytes. The expected totals are 3 for Vorbis, 1 for Opus and 0
  // for a file without audio.
  for (const CodecInitializationData& item : audio.codecData) items += item.size > 0;
  EXPECT_EQ(items, c.codecItems);
  // The size check is fatal because the lines after it read the item's first 8 bytes; an empty or
  // short item has to end the test first. 19 bytes is the shortest valid OpusHead.
  if (audio.codec == AudioCodecOpus) {
    // The OpusHead whole, and what a decoder trims and pre-rolls by.
    ASSERT_GE(audio.codecData[0].size, 19u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(audio.codecData[0].data), 8), "OpusHead");
    EXPECT_EQ(audio.seekPreRoll, 80 * kMs);
    EXPECT_GT(audio.codecDelay, 0u);
  } else {
    // Taken by Vorbis files and also by files with no audio track, whose record must stay zeroed.
    EXPECT_EQ(audio.seekPreRoll, 0u);
    EXPECT_EQ(audio.codecDelay, 0u);
  }
  if (audio.codec == AudioCodecVorbis) {
    // Identification, comment and setup headers, each led by its packet type.
    const uint8_t kTypes[3] = {1, 3, 5};
    for (int i = 0; i < 3; ++i) {
      // 7 bytes cover the packet type and the six letters of "vorbis", which the next two lines
      // read, so a shorter item must stop the test here.
      ASSERT_GE(audio.codecData[i].size, 7u);
      EXPECT_EQ(audio.codecData[i].data[0], kTypes[i]);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(audio.codecData[i].data) + 1, 6), "vorbis");
    }
  }
  EXPECT_EQ(parser->GetDuration(), c.duration);
}

const MetadataCase kMetadataCases[] = {
    {"vp8_vorbis.webm",
     0,
     {VideoCodecVp8, 96, 64, false},
     AudioCodecVorbis,
     2,
     48000,
     3,
     2003000000,
     32},
    {"vp9_vorbis.webm",
     0,
     {VideoCodecVp9, 96, 64, false},
     AudioCodecVorbis,
     2,
     44100,
     3,
     2003000000,
     32},
    {"vp9_alpha.webm", 0, {VideoCodecVp9, 96, 64, true}, AudioCodecUnknown, 0, 0, 0, 2000000000, 0},
    {"vp8_alpha.webm", 0, {VideoCodecVp8, 96, 64, true}, AudioCodecUnknown, 0, 0, 0, 2000000000, 0},
    {"odd_size.webm", 0, {VideoCodecVp9, 33, 17, false}, AudioCodecUnknown, 0, 0, 0, 1000000000, 0},
    {"audio_only.webm",
     0,
     {VideoCodecUnknown, 0, 0, false},
     AudioCodecVorbis,
     1,
     44100,
     3,
     2003000000,
     32},
    {"opus_audio.webm",
     0,
     {VideoCodecVp8, 96, 64, false},
     AudioCodecOpus,
     2,
     48000,
     1,
     2008000000,
     16},
    // The track gives the encoder's 24 kHz input; Opus is decoded at 48 kHz.
    {"vp8_opus_mono.webm",
     0,
     {VideoCodecVp8, 96, 64, false},
     AudioCodecOpus,
     1,
     48000,
     1,
     2008000000,
     16},
    {"vp9_opus51.webm",
     0,
     {VideoCodecVp9, 96, 64, false},
     AudioCodecOpus,
     6,
     48000,
     1,
     2008000000,
     16},
    {"two_audio.webm",
     1,
     {VideoCodecVp8, 96, 64, false},
     AudioCodecVorbis,
     1,
     44100,
     3,
     2003000000,
     32},
    {"no_duration.webm", 0, {VideoCodecVp8, 96, 64, false}, AudioCodecVorbis, 2, 48000, 3, 0, 32},
    {"live.webm", 0, {VideoCodecVp8, 96, 64, false}, AudioCodecVorbis, 2, 48000, 3, 0, 32},
    {"subtitles_first.webm",
     0,
     {VideoCodecVp8, 96, 64, false},
     AudioCodecVorbis,
     2,
     48000,
     3,
     2003000000,
     32},
    {"no_bit_depth.webm",
     0,
     {VideoCodecVp8, 96, 64, false},
     AudioCodecVorbis,
     2,
     48000,
     3,
     2003000000,
     0},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, ParserMetadata, testing::ValuesIn(kMetadataCases),
                         [](const testing::TestParamInfo<MetadataCase>& info) {
                           // Unlike ListingName this replaces no characters, so a file added to
                           // the table needs a base name of only letters, digits and underscores.
                           std::string name = info.param.file;
                           return name.substr(0, name.rfind('.')) + "_" +
                                  std::to_string(info.param.audioIndex);
                         });

// ---- the Colour element ----

// What the track's Colour element says reaches VideoMetadata as written;
// without one (or where it is silent) every field says "unspecified".
TEST(WebMParser, ColourElement_ReadIntoTheVideoMetadata) {
  struct Case {
    const char* file;
    VideoColour want;
  } const cases[] = {
      {"vp8_vorbis.webm", {2, 0, 2, 2, 0, 0, 0, 0}},
      {"colour_vp9_bt709_pc.webm", {1, 2, 1, 1, 0, 0, 0, 0}},
      {"colour_vp9_smpte240m_tv.webm", {7, 1, 7, 7, 0, 0, 0, 0}},
      {"colour_vp9_hlg.webm", {9, 1, 18, 9, 0, 0, 0, 0}},
      // mkvmerge writes the light levels and the mastering display.
      {"colour_vp9_pq.webm", {9, 1, 16, 9, 0, 600, 300, 2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ParserUnderTest parser(c.file, kTrackMaskVideo);
    ASSERT_TRUE(parser.WaitForMetadata());
    const VideoColour& got = parser->GetVideoMetadata().colour;
    EXPECT_EQ(got.matrix, c.want.matrix);
    EXPECT_EQ(got.range, c.want.range);
    EXPECT_EQ(got.transfer, c.want.transfer);
    EXPECT_EQ(got.primaries, c.want.primaries);
    EXPECT_EQ(got.bitDepth, c.want.bitDepth);
    EXPECT_EQ(got.maxCll, c.want.maxCll);
    EXPECT_EQ(got.maxFall, c.want.maxFall);
    EXPECT_EQ(got.masteringMax, c.want.masteringMax);
  }
}

// ---- track selection and the track mask ----

struct AudioIndexCase {
  int32_t index;
  uint32_t track;  // TrackNumber of the chosen track
  uint32_t channels;
};

// Index 0 gives TrackNumber 2, as track 1 is the video, and index 1 gives the mono track 3. Index
// 2 is one past the end and falls back to track 2, as do -1 and both ends of the int32_t range.
TEST(WebMParser, AudioTrackIndex_CountsAudioTracksAndFallsBackToTheFirst) {
  const AudioIndexCase cases[] = {{0, 2, 2},  {1, 3, 1},         {2, 2, 2},
                                  {-1, 2, 2}, {INT32_MAX, 2, 2}, {INT32_MIN, 2, 2}};
  for (const AudioIndexCase& c : cases) {
    SCOPED_TRACE(c.index);
    ParserUnderTest parser("two_audio.webm", kAudioAndVideo, c.index);
    EXPECT_EQ(parser->GetAudioMetadata().channels, c.channels);
    // One block is enough to tell the track. The parser is then destroyed with the rest of the
    // file unconsumed, so teardown must cope with a reader that has not been drained.
    std::vector<Seen> audio = Drain(parser->GetAudioQueue(), 1);
    // Fatal, since the next line indexes the first element and a null queue would leave the list
    // empty.
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].track, c.track);
  }
}

TEST(WebMParser, TrackMask_AudioNotAskedMakesNoAudioQueueAndNoAudioFrames) {
  // Taken as a baseline because earlier tests in the same process may have raised these counts.
  // NoLeaks alone would miss an audio frame that was made and then freed; unchanged allocation
  // totals rule that out.
  uint64_t audioFrames = vell::GetTagUsage("WebMParser/audio frame").totalAllocations;
  uint64_t audioQueues = vell::GetTagUsage("WebMParser.m_audioQueue").totalAllocations;
  NoLeaks noLeaks;
  {
    ParserUnderTest parser("vp8_vorbis.webm", kTrackMaskVideo);
    ASSERT_TRUE(parser.WaitForMetadata());
    EXPECT_EQ(parser->GetAudioQueue(), nullptr);
    // The record still describes the file's audio; only the queue is missing.
    EXPECT_EQ(parser->GetAudioMetadata().channels, 2u);
    std::vector<Row> rows = LoadListing("vp8_vorbis.packets");
    ExpectMatches(Drain(parser->GetVideoQueue()), RowsOfTrack(rows, 1));
  }
  EXPECT_EQ(vell::GetTagUsage("WebMParser/audio frame").totalAllocations, audioFrames);
  EXPECT_EQ(vell::GetTagUsage("WebMParser.m_audioQueue").totalAllocations, audioQueues);
}

TEST(WebMParser, TrackMask_VideoNotAskedMakesNoVideoQueue) {
  ParserUnderTest parser("vp8_vorbis.webm", kTrackMaskAudio);
  ASSERT_TRUE(parser.WaitForMetadata());
  EXPECT_EQ(parser->GetVideoQueue(), nullptr);
  // The mask affects the queues only: the video record is still filled from the headers.
  EXPECT_EQ(parser->GetVideoMetadata().codec, VideoCodecVp8);
  EXPECT_EQ(Drain(parser->GetAudioQueue()).size(), 96u);
}

TEST(WebMParser, TrackMask_FileWithoutAudioGivesNoAudioQueueAndEmptyRecord) {
  ParserUnderTest parser("video_only.webm", kAudioAndVideo);
  const AudioMetadata& audio = parser->GetAudioMetadata();
  EXPECT_EQ(parser->GetAudioQueue(), nullptr);
  EXPECT_EQ(audio.codec, AudioCodecUnknown);
  // One check for three unsigned fields: the sum is 0 when all of them are.
  EXPECT_EQ(audio.channels + audio.sampleRate + audio.bitDepth, 0u);
  for (const CodecInitializationData& item : audio.codecData) EXPECT_EQ(item.data, nullptr);
}

// ---- the start-up handshake, downloaded media time, profiler zone ----

TEST(WebMParser, Metadata_GettersWaitWhileTheReaderIsStillInTheHeaders) {
  // The stream is made busy before the parser is created, so the reader cannot get past its first
  // read before the checks below run.
  ParserUnderTest parser("vp8_vorbis.webm", kAudioAndVideo, 0, false, /*busy=*/true);
  // The reader is held inside its first stream read, so nothing can be ready.
  EXPECT_FALSE(parser->IsMetadataReady());
  // This getter and the queue getter must return at once with their empty values. If either waited
  // for the headers, the test would hang, because ClearBusy comes later on this same thread.
  EXPECT_EQ(parser->GetDownloadedMediaTime(), 0u);
  EXPECT_EQ(parser->GetVideoQueue(), nullptr);
  uint32_t width = 0;
  // GetVideoMetadata blocks while the stream is busy, so it needs a thread of its own, leaving
  // this one free to release the reader. The result holds even if the waiter reaches the getter
  // only after ClearBusy.
  std::thread waiter([&] { width = parser->GetVideoMetadata().width; });
  parser.Stream().ClearBusy();
  // The join also makes the waiter's write to width visible here, so the plain variable needs no
  // lock.
  waiter.join();
  EXPECT_EQ(width, 96u);  // the getter returned only once the record was filled
}

TEST(WebMParser, DownloadedMediaTime_IsTheNewestQueuedBlock) {
  struct Case {
    uint32_t mask;
    // The last audio block is at 1999 ms and the last video block at 1963 ms. With video alone the
    // audio blocks must not count, so the lower figure is expected.
    MediaTime expected;  // last block of the tracks queued
  } cases[] = {{kAudioAndVideo, 1999 * kMs}, {kTrackMaskVideo, 1963 * kMs}};
  for (const Case& c : cases) {
    ParserUnderTest parser("vp8_vorbis.webm", c.mask);
    ASSERT_TRUE(parser.WaitForMetadata());
    // Both queues are emptied to their end first, as the value keeps rising while the reader
    // queues blocks. For the video-only mask the audio queue is null and this returns at once.
    Drain(parser->GetAudioQueue());
    Drain(parser->GetVideoQueue());
    EXPECT_EQ(parser->GetDownloadedMediaTime(), c.expected);
  }
}

// The reader's lead: 30 s of audio, fewer seconds where 30 s of the file
// would be more than 4 MiB, never under 2 s; unknown sizes keep 30 s.
TEST(WebMParser, LeadSpan_BoundedInBytesAtHighBitrates) {
  constexpr int64_t kS = int64_t(kNanosecondsPerSecond);
  constexpr int64_t kMiB = int64_t(1) << 20;
  struct Case {
    const char* name;
    int64_t bytes;
    uint64_t duration;
    int64_t span;
  } cases[] = {
      {"low bitrate: 1 MiB over 10 s", 1 * kMiB, 10 * kS, 30 * kS},
      {"exactly 4 MiB in 30 s", 4 * kMiB, 30 * kS, 30 * kS},
      {"4K at 1.5 MiB/s", 15 * kMiB, 10 * kS, 2666666666},
      {"1080p at 0.5 MiB/s", 5 * kMiB, 10 * kS, 8 * kS},
      {"very high: 8 MiB/s", 80 * kMiB, 10 * kS, 2 * kS},
      {"size unknown", -1, 10 * kS, 30 * kS},
      {"empty", 0, 10 * kS, 30 * kS},
      {"no Duration", 15 * kMiB, 0, 30 * kS},
  };
  for (const Case& c : cases) {
    const int64_t span = WebMParser::LeadSpan(c.bytes, c.duration);
    EXPECT_NEAR(double(span), double(c.span), 1e6) << c.name;
  }
}

// The same through the reader: a file whose size makes 30 s more than 4 MiB
// is read only 2 s ahead (its audio queue full there, the reader waiting in
// it); at its own size it is read to its end.
TEST(WebMParser, LeadSpan_TheReaderStopsThatFarAheadOfTheOldestAudio) {
  struct Case {
    int32_t reportedSize;  // -2: the fixture's own (48 KB for 20 s)
    MediaTime readUpTo;    // newest block queued, at least
    MediaTime readBelow;   // and below
  } cases[] = {{-2, 19900 * kMs, 20100 * kMs}, {64 << 20, 1900 * kMs, 3000 * kMs}};
  for (const Case& c : cases) {
    ParserUnderTest parser("sync_48k.webm", kAudioAndVideo, 0, false, /*busy=*/true);
    parser.Stream().SetReportedSize(c.reportedSize);
    parser.Stream().ClearBusy();
    ASSERT_TRUE(parser.WaitForMetadata());
    EncodedFrameQueue* audio = parser->GetAudioQueue();
    ASSERT_TRUE(WaitUntil([&] { return audio->IsFull() || audio->IsStopped(); })) << c.reportedSize;
    ASSERT_TRUE(WaitUntil([&] { return parser->GetDownloadedMediaTime() >= c.readUpTo; })) << c.reportedSize;
    EXPECT_LT(parser->GetDownloadedMediaTime(), c.readBelow) << c.reportedSize;
  }
}

TEST(WebMParser, ReaderThread_RunsInsideItsProfilerZone) {
  // Tracing starts before the parser exists, and the zones are counted after the inner block has
  // destroyed it, so the reader's zone falls inside the trace.
  vell::StartTrace();
  {
    ParserUnderTest parser("video_only.webm", kAudioAndVideo);
    ASSERT_TRUE(parser.WaitForMetadata());
    EXPECT_EQ(Drain(parser->GetVideoQueue()).size(), 30u);
  }
  EXPECT_EQ(vell::CountTraceZones("WebMParser::ReadThread"), 1);
  EXPECT_TRUE(vell::StopTrace((testing::TempDir() + "webm_parser_trace.json").c_str()));
}

TEST(WebMParser, Construction_AnnouncesBothMutexesOnce) {
  // Compared as a difference, because every parser built earlier in the process has registered the
  // same names.
  uint64_t metadata = vell::MutexRegistrationCount("WebMParser", "m_metadataMutex");
  uint64_t downloaded = vell::MutexRegistrationCount("WebMParser", "m_downloadedMediaTimeMutex");
  ParserUnderTest parser("video_only.webm", kAudioAndVideo);
  EXPECT_EQ(vell::MutexRegistrationCount("WebMParser", "m_metadataMutex"), metadata + 1);
  EXPECT_EQ(vell::MutexRegistrationCount("WebMParser", "m_downloadedMediaTimeMutex"),
            downloaded + 1);
}

// ---- allocation failures ----

class ParserAllocationFailure : public testing::Test {
 protected:
  // The armed tags are global state. gtest runs this even after a fatal assertion has left the
  // test body early, so a failure cannot spill into the next test.
  void TearDown() override { vell::ClearAllocationFailures(); }
};

TEST_F(ParserAllocationFailure, ParserBlock_FactoryReturnsNull) {
  std::vector<uint8_t> bytes = LoadFixture("video_only.webm");
  // The factory is called directly because ParserUnderTest itself expects a non-null parser. The
  // fixture is loaded before the failure is armed.
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  vell::FailAllocationsWithTag("CreateVideoContainerParser/WebMParser");
  EXPECT_EQ(CreateVideoContainerParser(stream, kAudioAndVideo, 0, false), nullptr);
}

TEST_F(ParserAllocationFailure, QueueOrThread_ParserReportsItCannotReadAndDestroysCleanly) {
  for (const char* tag :
       {"WebMParser.m_videoQueue", "WebMParser.m_audioQueue", "KivThread::params"}) {
    SCOPED_TRACE(tag);
    // Fresh for each tag, and declared before the parser so that it is destroyed after it and sees
    // what a half-built parser leaves behind.
    NoLeaks noLeaks;
    vell::FailAllocationsWithTag(tag);
    ParserUnderTest parser("vp8_vorbis.webm", kAudioAndVideo);
    // Cleared as soon as the constructor returns: these allocations must fail during creation, and
    // GetError must report it without any wait.
    vell::ClearAllocationFailures();
    EXPECT_EQ(parser->GetError(), ParserErrorInvalidStream);
    EXPECT_FALSE(parser->IsMetadataReady());
    EXPECT_EQ(parser->GetVideoMetadata().width, 0u);  // returns at once: no reader holds the lock
  }
}

TEST_F(ParserAllocationFailure, VideoFrames_AreDroppedWhileAudioFlows) {
  NoLeaks noLeaks;
  // Left armed for the whole test, since frames are allocated as the reader goes along; TearDown
  // clears it.
  vell::FailAllocationsWithTag("WebMParser/video frame");
  ParserUnderTest parser("vp8_vorbis.webm", kAudioAndVideo);
  ASSERT_TRUE(parser.WaitForMetadata());
  std::vector<Row> rows = LoadListing("vp8_vorbis.packets");
  ExpectMatches(Drain(parser->GetAudioQueue()), RowsOfTrack(rows, 2));
  EXPECT_TRUE(Drain(parser->GetVideoQueue()).empty());
  // A dropped frame is not a stream error, so a consumer cannot learn of the loss from GetError.
  EXPECT_EQ(parser->GetError(), ParserErrorNone);
}

TEST_F(ParserAllocationFailure, CodecData_LeavesEveryItemEmpty) {
  NoLeaks noLeaks;
  vell::FailAllocationsWithTag("PopulateAudioMetadata/data");
  ParserUnderTest parser("vp8_vorbis.webm", kAudioAndVideo);
  const AudioMetadata& audio = parser->GetAudioMetadata();
  // Codec and channel count survive the failed allocation; only the header bytes are lost.
  EXPECT_EQ(audio.codec, AudioCodecVorbis);
  EXPECT_EQ(audio.channels, 2u);
  for (const CodecInitializationData& item : audio.codecData) EXPECT_EQ(item.size, 0u);
}

// A BlockGroup's DiscardPadding reaches the decoder on its frame: ffmpeg
// pads the last Opus packet of a 1 s tone (48 000 samples after the 312 of
// pre-skip, in 51 packets of 960) with 648 samples, 13.5 ms.
TEST(WebMParser, DiscardPadding_OnlyTheLastOpusBlockCarriesIt) {
  NoLeaks noLeaks;
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "loop" : "once");
    ParserUnderTest parser("opus_tone_1s.webm", kTrackMaskAudio, 0, loop);
    ASSERT_TRUE(parser.WaitForMetadata());
    std::vector<Seen> seen = Drain(parser->GetAudioQueue(), loop ? 3 * 51 : SIZE_MAX);
    ASSERT_EQ(loop ? 3u * 51 : 51u, seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(i % 51 == 50 ? 13500000 : 0, seen[i].discardPadding) << i;
      // Where a pass begins, for a decoder that starts the stream again:
      // every 48 000 samples, 1 s, whatever the Duration (1.008 s) says.
      EXPECT_EQ(MediaTime(i / 51) * kNanosecondsPerSecond, seen[i].loopOffset) << i;
    }
  }
}

}  // namespace

// Overwrites the first element `id` (one byte) whose value has `size` bytes
// and holds `from` with `to`, in place: a track header damaged in its
// SamplingFrequency (float or double) or its Channels.
template <class T>
bool PatchElement(std::vector<uint8_t>& bytes, uint8_t id, T from, T to) {
  uint8_t want[sizeof(T)], with[sizeof(T)];
  std::memcpy(want, &from, sizeof(T));
  std::memcpy(with, &to, sizeof(T));
  for (size_t i = 0; i + 2 + sizeof(T) <= bytes.size(); ++i) {
    if (bytes[i] != id || bytes[i + 1] != (0x80 | sizeof(T))) continue;
    bool match = true;
    for (size_t k = 0; k < sizeof(T); ++k) match = match && bytes[i + 2 + k] == want[sizeof(T) - 1 - k];
    if (!match) continue;
    for (size_t k = 0; k < sizeof(T); ++k) bytes[i + 2 + k] = with[sizeof(T) - 1 - k];
    return true;
  }
  return false;
}

// The Vorbis identification header says how the audio was encoded; a track
// header that disagrees is logged, once, and overruled.
TEST(WebMParser, VorbisHeaderFormat_WinsOverADamagedTrackHeaderAndIsLoggedOnce) {
  struct Case {
    const char* name;
    bool (*damage)(std::vector<uint8_t>&);
  };
  const Case cases[] = {
      {"rate", [](std::vector<uint8_t>& b) { return PatchElement<double>(b, 0xB5, 44100.0, 8000.0) ||
                                                    PatchElement<float>(b, 0xB5, 44100.0f, 8000.0f); }},
      {"rate 1 Hz", [](std::vector<uint8_t>& b) { return PatchElement<double>(b, 0xB5, 44100.0, 1.0) ||
                                                         PatchElement<float>(b, 0xB5, 44100.0f, 1.0f); }},
      {"channels", [](std::vector<uint8_t>& b) { return PatchElement<uint8_t>(b, 0x9F, 2, 6); }},
      {"none", [](std::vector<uint8_t>&) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = LoadFixture("vp9_vorbis.webm");
    ASSERT_TRUE(c.damage(bytes));
    vell::StartLogCapture();
    ParserUnderTest parser(bytes, kAudioAndVideo);
    const AudioMetadata& audio = parser->GetAudioMetadata();
    EXPECT_EQ(audio.sampleRate, 44100u);
    EXPECT_EQ(audio.channels, 2u);
    size_t told = 0;
    for (const vell::LogLine& line : vell::TakeLogLines()) {
      if (line.text.find("codec header 44100 Hz, 2 channel(s)") != std::string::npos) told++;
    }
    vell::StopLogCapture();
    EXPECT_EQ(told, std::strcmp(c.name, "none") == 0 ? 0u : 1u);
  }
}
