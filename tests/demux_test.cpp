// WebM demuxer layer over good files: packet listings against the committed
// fixtures, track metadata, seeking by cues, and the no-copy read path.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>

#include "demux/webm_demux.h"
#include "tests/demux_test_util.h"
#include "tests/ebml_writer.h"
#include "vell/memory.h"

namespace {

using demuxtest::Bytes;

// Owns the bytes, the stream and the context of one opened file.
struct Opened {
  // Declared before the stream, which is built over these bytes. Members are constructed in
  // declaration order and destroyed in reverse, so the bytes are there for as long as the stream
  // is.
  Bytes bytes;
  WdmMemorySource stream;
  wdm_context* context = nullptr;
  int initResult = -1;

  // Without a known size wdm_init gets -1 in place of the byte count. The count comes from the
  // member, since the parameter has been moved from by then.
  Opened(Bytes data, bool knownSize, unsigned int flags = 0) : bytes(std::move(data)), stream(bytes) {
    initResult = wdm_init(&context, stream.Io(), knownSize ? int64_t(bytes.size()) : -1, flags);
  }
  explicit Opened(const std::string& fixture, bool knownSize = true, unsigned int flags = 0)
      : Opened(ReadFileBytes(DataPath(fixture)), knownSize, flags) {}
  // Runs before the members are destroyed, so the stream still exists while the context is torn
  // down. It also runs when wdm_init failed, as the refused and damaged files below do.
  ~Opened() { wdm_destroy(context); }
  // Continues from wherever the context stands, so successive calls list successive packets. When
  // the limit stops it, the result stays 1, that of the last packet read; 0 or -1 means reading
  // itself ended.
  std::vector<std::string> Listing(int* result, size_t limit = 100000) {
    return demuxtest::ReadListing(context, result, limit);
  }
};

// Base names of the .packets files, so a new fixture is tested as soon as its listing is in the
// directory. A directory that cannot be opened gives an empty list, which the caller turns into a
// failure.
std::vector<std::string> FixturesWithListings() {
  std::vector<std::string> names;
  DIR* dir = opendir(VP_TEST_DATA_DIR);
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // The suffix is 8 characters long: "vp8_vorbis.packets" has 18, of which the first 10 are
    // kept. Requiring more than 8 keeps the subtraction from wrapping and skips a file named only
    // ".packets".
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".packets") == 0) {
      names.push_back(name.substr(0, name.size() - 8));
    }
  }
  closedir(dir);
  // readdir promises no order; sorting makes every run go through the fixtures alike.
  std::sort(names.begin(), names.end());
  return names;
}

// Finds the media file by trying to read it, .webm before .mkv. With neither there, the bare name
// comes back and shows up in the caller's trace.
std::string MediaFileOf(const std::string& base) {
  for (const char* extension : {".webm", ".mkv"}) {
    if (!ReadFileBytes(DataPath(base + extension)).empty()) return base + extension;
  }
  return base;
}

TEST(DemuxFixtures, Listing_EveryGoodFixtureMatchesItsPacketsFile) {
  std::vector<std::string> bases = FixturesWithListings();
  ASSERT_FALSE(bases.empty()) << "no .packets fixtures in " << VP_TEST_DATA_DIR;
  for (const std::string& base : bases) {
    std::string file = MediaFileOf(base);
    std::vector<std::string> expected = demuxtest::LoadListing(DataPath(base + ".packets"));
    for (bool knownSize : {true, false}) {
      SCOPED_TRACE(file + (knownSize ? " (size known)" : " (size unknown)"));
      // Taken before anything is opened. The inner block destroys the contexts before the count is
      // compared, so a context or packet left behind shows as a difference.
      uint64_t before = vell::GetTotalLiveBytes();
      {
        const bool matroska = file.size() > 4 && file.compare(file.size() - 4, 4, ".mkv") == 0;
        if (matroska) {
          Opened refused(file, knownSize);
          EXPECT_EQ(refused.initResult, -1) << "a Matroska DocType is refused unless accepted";
        }
        // The flag is passed for .mkv files alone, so the .webm fixtures also prove that they open
        // without it.
        Opened opened(file, knownSize, matroska ? WDM_ACCEPT_MATROSKA : 0);
        ASSERT_EQ(opened.initResult, 0);
        int result = 0;
        EXPECT_EQ(opened.Listing(&result), expected);
        EXPECT_EQ(result, 0);
        wdm_packet* packet = nullptr;
        // Listing has already met the end once; a further read has to give 0 again, not an error
        // or another packet.
        EXPECT_EQ(wdm_read_packet(opened.context, &packet), 0) << "the end must stay the end";
      }
      EXPECT_EQ(vell::GetTotalLiveBytes(), before);
    }
  }
}

// The damaged copies of vp8_vorbis.webm: what they deliver is a prefix of
// its packets, and they end as their damage dictates.
TEST(DemuxFixtures, BrokenFixtures_DeliverAPrefixThenEndOrFail) {
  struct Case {
    const char* file;
    int init;
    int endKnownSize;    // last read_packet result with max_offset given
    int endUnknownSize;  // ... and with -1
  };
  const Case cases[] = {
      {"not_ebml.bin", -1, 0, 0},
      {"trunc_ebml_header.webm", -1, 0, 0},
      {"trunc_tracks.webm", -1, 0, 0},
      {"trunc_before_clusters.webm", 0, 0, 0},
      // A cut inside a block is an error when the file size says the block
      // cannot fit, and an early end of the stream otherwise.
      {"trunc_cluster.webm", 0, -1, 0},
      {"garbage_in_cluster.webm", 0, -1, -1},
      // Sizes that overflow their parent (the Segment, the Cluster).
      {"huge_cluster_size.webm", 0, -1, -1},
      {"huge_block_size.webm", 0, -1, -1},
  };
  // One listing serves all rows, because each damaged file is a copy of this one source.
  std::vector<std::string> source = demuxtest::LoadListing(DataPath("vp8_vorbis.packets"));
  for (const Case& c : cases) {
    for (bool knownSize : {true, false}) {
      SCOPED_TRACE(std::string(c.file) + (knownSize ? " (size known)" : " (size unknown)"));
      uint64_t before = vell::GetTotalLiveBytes();
      {
        Opened opened(c.file, knownSize);
        ASSERT_EQ(opened.initResult, c.init);
        // A context that failed to open has nothing to list, so the two end results in those rows
        // are not looked at.
        if (c.init != 0) continue;
        int result = 0;
        std::vector<std::string> got = opened.Listing(&result);
        EXPECT_EQ(result, knownSize ? c.endKnownSize : c.endUnknownSize);
        // Has to stop the test before the comparison below: std::equal with three iterators reads
        // as many source lines as there are in got, and would run past the end of a shorter
        // source.
        ASSERT_LE(got.size(), source.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin()));
      }
      EXPECT_EQ(vell::GetTotalLiveBytes(), before);
    }
  }
}

TEST(DemuxTracks, Metadata_Vp8VorbisReportsBothTracks) {
  Opened opened("vp8_vorbis.webm");
  ASSERT_EQ(opened.initResult, 0);
  unsigned count = 0;
  ASSERT_EQ(wdm_track_count(opened.context, &count), 0);
  ASSERT_EQ(count, 2u);
  uint64_t duration = 0, scale = 0;
  EXPECT_EQ(wdm_duration(opened.context, &duration), 0);
  // In nanoseconds, 2.003 s. With the scale of 1000000 ns per tick checked below, that is 2003
  // ticks of one millisecond.
  EXPECT_EQ(duration, 2003000000u);
  EXPECT_EQ(wdm_tstamp_scale(opened.context, &scale), 0);
  EXPECT_EQ(scale, 1000000u);

  EXPECT_EQ(wdm_track_type(opened.context, 0), WDM_TRACK_VIDEO);
  EXPECT_EQ(wdm_track_codec_id(opened.context, 0), WDM_CODEC_VP8);
  wdm_video_params video{};
  ASSERT_EQ(wdm_track_video_params(opened.context, 0, &video), 0);
  EXPECT_EQ(video.width, 96u);
  EXPECT_EQ(video.height, 64u);
  EXPECT_EQ(video.display_width, 96u);
  EXPECT_EQ(video.alpha_mode, 0u);
  wdm_audio_params audio{};
  EXPECT_EQ(wdm_track_audio_params(opened.context, 0, &audio), -1) << "video track has no audio params";

  EXPECT_EQ(wdm_track_type(opened.context, 1), WDM_TRACK_AUDIO);
  EXPECT_EQ(wdm_track_codec_id(opened.context, 1), WDM_CODEC_VORBIS);
  ASSERT_EQ(wdm_track_audio_params(opened.context, 1, &audio), 0);
  EXPECT_EQ(audio.rate, 48000.0);
  EXPECT_EQ(audio.channels, 2u);
  unsigned items = 0;
  ASSERT_EQ(wdm_track_codec_data_count(opened.context, 1, &items), 0);
  ASSERT_EQ(items, 3u);
  // The three Vorbis headers: identification (1), comment (3), setup (5).
  const unsigned char kinds[3] = {1, 3, 5};
  for (unsigned i = 0; i < 3; ++i) {
    unsigned char* data = nullptr;
    size_t length = 0;
    ASSERT_EQ(wdm_track_codec_data(opened.context, 1, i, &data, &length), 0);
    // Seven bytes are the kind byte and the six letters of "vorbis", which the next two checks
    // read.
    ASSERT_GE(length, 7u);
    EXPECT_EQ(data[0], kinds[i]);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 1, 6), "vorbis");
  }
  unsigned char* data = nullptr;
  size_t length = 0;
  // Three items have the indexes 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(wdm_track_codec_data(opened.context, 1, 3, &data, &length), -1);
  EXPECT_EQ(wdm_track_type(opened.context, 2), -1) << "index past the last track";
}

// The number asked for counts within one type, while the index returned counts all tracks. In
// two_audio.webm the video is track 0, so audio number 1, the second, is track 2, and audio number
// 2 does not exist.
TEST(DemuxTracks, FindTrack_CountsTracksOfOneTypeInFileOrder) {
  struct Case {
    const char* fixture;
    int type;
    unsigned n;
    int index;  // -1: none
  } cases[] = {
      {"two_audio.webm", WDM_TRACK_VIDEO, 0, 0},
      {"two_audio.webm", WDM_TRACK_AUDIO, 0, 1},
      {"two_audio.webm", WDM_TRACK_AUDIO, 1, 2},
      {"two_audio.webm", WDM_TRACK_AUDIO, 2, -1},
      {"audio_track_first.webm", WDM_TRACK_VIDEO, 0, 1},
      {"audio_track_first.webm", WDM_TRACK_AUDIO, 0, 0},
      {"video_only.webm", WDM_TRACK_AUDIO, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " type " + std::to_string(c.type) + " n " + std::to_string(c.n));
    Opened opened(c.fixture);
    ASSERT_EQ(opened.initResult, 0);
    // No row expects 99, so a call that reports success without writing the index is caught.
    unsigned track = 99;
    EXPECT_EQ(wdm_find_track(opened.context, c.type, c.n, &track), c.index < 0 ? -1 : 0);
    if (c.index >= 0) {
      EXPECT_EQ(track, unsigned(c.index));
    }
  }
  EXPECT_EQ(wdm_find_track(nullptr, WDM_TRACK_VIDEO, 0, nullptr), -1);
}

// A function of its own returning void, as ASSERT_EQ requires. A failed assertion leaves only this
// helper, and the caller goes on. The count starts at 7, which no caller expects, so an output
// left unwritten is noticed.
void ExpectCodecDataItems(wdm_context* context, unsigned track, unsigned expected, const char* what) {
  unsigned items = 7;
  ASSERT_EQ(wdm_track_codec_data_count(context, track, &items), 0) << what;
  EXPECT_EQ(items, expected) << what;
}

TEST(DemuxTracks, Metadata_OpusAlphaAndMissingDuration) {
  {
    Opened opened("opus_audio.webm");
    ASSERT_EQ(opened.initResult, 0);
    EXPECT_EQ(wdm_track_codec_id(opened.context, 1), WDM_CODEC_OPUS);
    wdm_audio_params audio{};
    ASSERT_EQ(wdm_track_audio_params(opened.context, 1, &audio), 0);
    // Nanoseconds: 6.5 ms, which is 312 samples at 48 kHz.
    EXPECT_EQ(audio.codec_delay, 6500000u);
    ExpectCodecDataItems(opened.context, 1, 1u, "OpusHead as one item");
  }
  {
    Opened opened("vp9_alpha.webm");
    ASSERT_EQ(opened.initResult, 0);
    EXPECT_EQ(wdm_track_codec_id(opened.context, 0), WDM_CODEC_VP9);
    wdm_video_params video{};
    ASSERT_EQ(wdm_track_video_params(opened.context, 0, &video), 0);
    EXPECT_EQ(video.alpha_mode, 1u);
    // A track without codec data is no error: the call succeeds and the count is 0.
    ExpectCodecDataItems(opened.context, 0, 0u, "no CodecPrivate");
  }
  {
    Opened opened("no_duration.webm");
    ASSERT_EQ(opened.initResult, 0);
    uint64_t duration = 0;
    // Only the duration query fails; the file has opened normally, so callers must be ready for a
    // stream of unknown length.
    EXPECT_EQ(wdm_duration(opened.context, &duration), -1);
  }
}

// The listing read after a seek must be a suffix of the whole listing that
// starts at or before the target with a video key frame first.
void ExpectSeekLandsOnCue(const std::string& file, unsigned track, uint64_t target) {
  SCOPED_TRACE(file + " seek to " + std::to_string(target));
  // Listed through a context of its own, so that the reference does not depend on any seek.
  std::vector<std::string> whole;
  {
    Opened opened(file);
    int result = 0;
    whole = opened.Listing(&result);
  }
  Opened opened(file);
  ASSERT_EQ(opened.initResult, 0);
  int result = 0;
  // Seven packets are read first, so the seek starts from a context already in use, with a
  // position it has to abandon.
  opened.Listing(&result, 7);  // somewhere in the middle first
  ASSERT_EQ(wdm_track_seek(opened.context, track, target), 0);
  std::vector<std::string> after = opened.Listing(&result);
  EXPECT_EQ(result, 0);
  ASSERT_FALSE(after.empty());
  // Keeps the iterator arithmetic below within the whole listing.
  ASSERT_LE(after.size(), whole.size());
  // Comparing with the tail of the whole listing shows that after the seek no packet is lost,
  // repeated or changed up to the end.
  EXPECT_TRUE(std::equal(after.begin(), after.end(), whole.end() - after.size()));
  // The timestamp is the second field: in "1 2000000000 1 1 3 0 3" parsing starts after the first
  // space and stops at the next one.
  uint64_t first = std::stoull(after[0].substr(after[0].find(' ') + 1));
  EXPECT_LE(first, target);
  EXPECT_FALSE(opened.stream.seekOutOfRange);
}

TEST(DemuxSeek, TrackSeek_LandsOnTheCueAtOrBeforeTheTarget) {
  ExpectSeekLandsOnCue("vp8_vorbis.webm", 0, 1000000000);
  ExpectSeekLandsOnCue("vp8_vorbis.webm", 0, 1999000000);
  ExpectSeekLandsOnCue("cues_front.webm", 0, 1200000000);
  ExpectSeekLandsOnCue("unknown_size_clusters.webm", 0, 1200000000);
  ExpectSeekLandsOnCue("blockgroups.webm", 0, 800000000);
  ExpectSeekLandsOnCue("audio_only.webm", 0, 1500000000);
  // The audio tracks have no cue points of their own: the video's serve.
  ExpectSeekLandsOnCue("two_audio.webm", 2, 1500000000);
}

// The time of the track's own cue point at or before the target, once the
// cues are read; nothing for another track's cue points, a target before
// the first, or cues not read yet.
TEST(DemuxSeek, KeyTime_IsTheTracksOwnCueAtOrBeforeTheTarget) {
  struct Case {
    const char* file;
    unsigned track;
    uint64_t target;
    int result;
    uint64_t time;
  };
  // The first three rows fix the boundary: a target exactly on the cue at 1.207 s gets that cue,
  // and one nanosecond less gets the one before it, at 0.807 s.
  const Case cases[] = {
      {"vp9_opus.webm", 0, 1250000000, 0, 1207000000},
      {"vp9_opus.webm", 0, 1207000000, 0, 1207000000},
      {"vp9_opus.webm", 0, 1206999999, 0, 807000000},
      {"vp9_opus.webm", 0, 6000000, -1, 0},  // before the first cue point, at 7 ms
      {"vp9_opus.webm", 1, 1250000000, -1, 0},  // the Opus track has none of its own
      {"vp9_opus.webm", 5, 1250000000, -1, 0},  // no such track
      {"two_audio.webm", 2, 1500000000, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " track " + std::to_string(c.track) + " at " + std::to_string(c.target));
    Opened opened(c.file);
    ASSERT_EQ(opened.initResult, 0);
    uint64_t time = 0;
    EXPECT_EQ(wdm_track_key_time(opened.context, 0, c.target, &time), -1) << "before the cues are read";
    // Done to get the cues read, always through track 0, because the track of the row may have no
    // cue points or not exist. It succeeds even for the target before the first cue point, where
    // the key time query then fails.
    ASSERT_EQ(wdm_track_seek(opened.context, 0, c.target), 0);
    EXPECT_EQ(wdm_track_key_time(opened.context, c.track, c.target, &time), c.result);
    // Failing rows expect 0, the starting value, so a failed query must leave the output alone.
    EXPECT_EQ(time, c.time);
    EXPECT_EQ(wdm_track_key_time(opened.context, c.track, c.target, nullptr), -1);
  }
  EXPECT_EQ(wdm_track_key_time(nullptr, 0, 0, nullptr), -1);
}

TEST(DemuxSeek, TrackSeek_ToZeroAfterTheEndReadsEverythingAgain) {
  Opened opened("vp8_vorbis.webm");
  ASSERT_EQ(opened.initResult, 0);
  int result = 0;
  std::vector<std::string> whole = opened.Listing(&result);
  ASSERT_EQ(result, 0);
  // The context stands at the end of the stream here; the seek has to clear that state as well as
  // move the position.
  ASSERT_EQ(wdm_track_seek(opened.context, 1, 0), 0);
  EXPECT_EQ(opened.Listing(&result), whole);
}

TEST(DemuxSeek, TrackSeek_WithoutCuesFailsAndKeepsThePosition) {
  for (const char* file : {"no_cues.webm", "live.webm"}) {
    SCOPED_TRACE(file);
    std::vector<std::string> whole;
    {
      Opened opened(file);
      int result = 0;
      whole = opened.Listing(&result);
    }
    Opened opened(file, false);
    ASSERT_EQ(opened.initResult, 0);
    int result = 0;
    std::vector<std::string> read = opened.Listing(&result, 5);
    EXPECT_EQ(wdm_track_seek(opened.context, 0, 500000000), -1);
    // Counted after the first failure, since that attempt may move the stream while it looks for
    // cues. Only the second attempt has to do without seeks.
    int seeksAfterSearch = opened.stream.seeks;
    EXPECT_EQ(wdm_track_seek(opened.context, 0, 500000000), -1);
    EXPECT_EQ(opened.stream.seeks, seeksAfterSearch) << "a retry must not search the file again";
    std::vector<std::string> rest = opened.Listing(&result);
    // The five packets read before the failed seeks and those read after must join into the whole
    // listing; a position moved by either attempt would leave a gap or a repeat.
    read.insert(read.end(), rest.begin(), rest.end());
    EXPECT_EQ(read, whole);
  }
}

// A file whose Cues follow the clusters with no SeekHead to name them.
Bytes FileWithUnlistedCues() {
  using namespace ebml;
  // The Segment has an unknown size, so its end cannot be told from its header.
  Bytes head = Cat({EbmlHeader(), Id(id::kSegment), Size(kUnknownSize)});
  Bytes tracks = Cat({Info(), Master(id::kTracks, {VideoTrack(1)})});
  Bytes clusters;
  std::vector<uint64_t> positions;
  for (uint64_t c = 0; c < 4; ++c) {
    // Cue positions count from the start of the Segment's data, which is where tracks begins, so
    // head is left out. It is noted before the cluster is appended: the first cluster lies at
    // tracks.size().
    positions.push_back(tracks.size() + clusters.size());
    // Two blocks per cluster, a key frame of 3 bytes at its start and a frame of 2 bytes 500 ms
    // later, so the four clusters hold 8 packets.
    Append(clusters, Cluster(c * 1000, {SimpleBlock(1, 0, {uint8_t(c), 1, 2}, 0x80),
                                        SimpleBlock(1, 500, {uint8_t(c), 3}, 0x00)}));
  }
  Bytes cues;
  for (uint64_t c = 0; c < 4; ++c) {
    Append(cues, Master(id::kCuePoint, {Uint(id::kCueTime, c * 1000),
                                        Master(id::kCueTrackPositions,
                                               {Uint(id::kCueTrack, 1),
                                                Uint(id::kCueClusterPosition, positions[c])})}));
  }
  return Cat({head, tracks, clusters, Element(id::kCues, cues)});
}

TEST(DemuxSeek, TrackSeek_FindsUnlistedCuesByReadingOn) {
  Opened opened(FileWithUnlistedCues(), false);
  ASSERT_EQ(opened.initResult, 0);
  int result = 0;
  // One packet only, so the cues at the end of the file have not been met when the seek asks for
  // them.
  std::vector<std::string> first = opened.Listing(&result, 1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(wdm_track_seek(opened.context, 0, 2700000000), 0);
  std::vector<std::string> after = opened.Listing(&result);
  // 2.7 s falls back to the cue at 2 s, leaving two clusters of two packets: 2.0, 2.5, 3.0 and 3.5
  // s.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], "1 2000000000 1 1 3 0 3");
  EXPECT_EQ(after[2], "1 3000000000 1 1 3 0 3");
  // Before every cue point: the first one.
  ASSERT_EQ(wdm_track_seek(opened.context, 0, 0), 0);
  EXPECT_EQ(opened.Listing(&result).size(), 8u);
}

TEST(DemuxSeek, TrackSeek_UsesUnlistedCuesMetWhileReading) {
  Opened opened(FileWithUnlistedCues(), true);
  ASSERT_EQ(opened.initResult, 0);
  int result = 0;
  // Reading all 8 packets to the end takes the demuxer past the cues, which it has to remember for
  // the seek that follows.
  ASSERT_EQ(opened.Listing(&result).size(), 8u);
  ASSERT_EQ(wdm_track_seek(opened.context, 0, 1000000000), 0);
  std::vector<std::string> after = opened.Listing(&result);
  // The cue at 1 s leaves three of the four clusters, two packets each.
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[0], "1 1000000000 1 1 3 0 3");
}

TEST(DemuxRead, ReadPacket_FramesLandInThePacketsOwnBufferWithoutACopy) {
  for (const char* file : {"vp8_vorbis.webm", "laced_vorbis.webm", "vp8_alpha.webm"}) {
    SCOPED_TRACE(file);
    for (bool knownSize : {true, false}) {
      Opened opened(file, knownSize);
      ASSERT_EQ(opened.initResult, 0);
      // Switched on after opening, so the reads of the headers are not recorded.
      opened.stream.recordReads = true;
      for (int n = 0; n < 40; ++n) {
        // Cleared for each packet, so a frame can match only a read made for its own packet, not
        // an older one into a buffer since reused.
        opened.stream.reads.clear();
        wdm_packet* packet = nullptr;
        ASSERT_EQ(wdm_read_packet(opened.context, &packet), 1);
        ForEachFrame(packet, [&](unsigned i, unsigned char* data, size_t length) {
          // Looks for a single read with the frame's own address and exact length. A frame copied
          // from elsewhere would have another address, and one read in pieces another length.
          auto it = std::find(opened.stream.reads.begin(), opened.stream.reads.end(),
                              std::make_pair(static_cast<uint8_t*>(data), length));
          EXPECT_NE(it, opened.stream.reads.end()) << "frame " << i << " was not read in place";
        });
        unsigned char* alpha = nullptr;
        size_t alphaLength = 0;
        // Packets without an addition of id 1 skip this check; that is the id under which the
        // alpha data is stored.
        if (wdm_packet_additional_data(packet, 1, &alpha, &alphaLength) == 0) {
          auto it = std::find(opened.stream.reads.begin(), opened.stream.reads.end(),
                              std::make_pair(static_cast<uint8_t*>(alpha), alphaLength));
          EXPECT_NE(it, opened.stream.reads.end()) << "alpha was not read in place";
        }
        // Freed only after the comparisons, because the frame and alpha pointers lead into the
        // packet's memory.
        wdm_free_packet(packet);
      }
    }
  }
}

TEST(DemuxRead, Packet_BytesAreTrackedAndOutliveTheContext) {
  // On the heap, so that the context can be destroyed in mid-test while the packet is still held.
  Opened* opened = new Opened("vp8_alpha.webm");
  ASSERT_EQ(opened->initResult, 0);
  wdm_packet* packet = nullptr;
  ASSERT_EQ(wdm_read_packet(opened->context, &packet), 1);
  unsigned char* data = nullptr;
  size_t length = 0, alphaLength = 0;
  ASSERT_EQ(wdm_packet_data(packet, 0, &data, &length), 0);
  ASSERT_EQ(wdm_packet_additional_data(packet, 1, &data, &alphaLength), 0);
  // At least, not exactly: the tag's usage may include more than the bytes of this one frame.
  EXPECT_GE(vell::GetTagUsage("WebMDemux/frame data").liveBytes, length);
  EXPECT_GE(vell::GetTagUsage("WebMDemux/block additional").liveBytes, alphaLength);
  EXPECT_GT(vell::GetTagUsage("WebMDemux/context").liveBytes, 0u);
  EXPECT_EQ(wdm_packet_additional_data(packet, 2, &data, &alphaLength), -1);
  EXPECT_EQ(wdm_packet_data(packet, 1, &data, &length), -1);
  delete opened;
  EXPECT_EQ(vell::GetTagUsage("WebMDemux/context").liveBytes, 0u);
  // The packet owns its data, so it can still be read with the context and the stream gone.
  // Whoever holds it must free it, which is what brings the frame data tag back to 0.
  EXPECT_EQ(wdm_packet_data(packet, 0, &data, &length), 0);
  wdm_free_packet(packet);
  EXPECT_EQ(vell::GetTagUsage("WebMDemux/frame data").liveBytes, 0u);
}

}  // namespace
