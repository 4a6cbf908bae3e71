// The whole pipeline on real files: parser, both decoders and the converter
// under the controller, with a sink that plays at the pace of the host's
// manual clock. Before each engine frame the test lets the worker threads
// fill their queues, so the outcome does not depend on scheduling: with the
// clock stepped by less than a picture's duration, every picture is shown.
#include <gtest/gtest.h>

#include "tests/playback_test_support.h"
#include "tests/support/wait_until.h"

namespace {

using namespace playbacktest;

class PlaybackTest : public ManualClockPlaybackTest {
 protected:
  static void LetPipelineFill(VideoController& c, ClockedSink* sink) {
    EXPECT_TRUE(WaitUntil([&] { return PipelineFilled(c, sink); })) << "the workers never filled the pipeline";
  }

  // One engine frame: fill, update, note the picture, move the clock.
  static void Tick(VideoController& c, ClockedSink* sink, Shown* shown) {
    LetPipelineFill(c, sink);
    c.Update();
    if (VideoFrame* f = c.GetCurrentFrame()) {
      if (shown->timestamps.empty() || shown->timestamps.back() != f->timestamp) {
        shown->timestamps.push_back(f->timestamp);
        shown->width = f->width;
        shown->height = f->height;
        for (size_t i = 3; i < size_t(f->width) * f->height * 4; i += 4) {
          if (f->pixels[i] != 255) shown->opaqueEverywhere = false;
        }
      }
    }
    vell::AdvanceManualClockNs(kTick);
    if (sink) sink->Advance(kTick);
  }

  static int RunUntil(VideoController& c, ClockedSink* sink, Shown* shown, State state, int maxTicks = 2000) {
    int ticks = 0;
    while (c.GetState() != state && ticks++ < maxTicks) Tick(c, sink, shown);
    return ticks;
  }
};

bool Increasing(const std::vector<MediaTime>& t) {
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i] <= t[i - 1]) return false;
  }
  return true;
}

struct FileCase {
  const char* file;
  bool withSink;
  size_t pictures;
  uint32_t width, height;
};

TEST_F(PlaybackTest, PlayToDone_EveryPictureShownOnceInOrder) {
  const FileCase cases[] = {
      {"vp8_vorbis.webm", true, 50, 96, 64},
      {"vp9_vorbis.webm", false, 50, 96, 64},
      {"video_only.webm", true, 30, 64, 48},  // the sink is set aside
      {"odd_size.webm", false, 25, 33, 17},
      {"vp9_444.webm", false, 25, 96, 64},
      {"blockgroups.webm", true, 50, 96, 64},
      {"laced_vorbis.webm", true, 50, 96, 64},
      {"unknown_size_clusters.webm", true, 50, 96, 64},
      {"opus_audio.webm", true, 50, 96, 64},
      // One Cluster stamped 22.9 s in a file of one key frame: its blocks are
      // decoded for the pictures after them, never shown.
      {"corrupt_cluster_time.webm", true, 40, 96, 64},
      {"corrupt_cluster_time.webm", false, 40, 96, 64},
      {"subtitles_first.webm", true, 50, 96, 64},  // the WebVTT track in front is not the video
      {"no_bit_depth.webm", true, 50, 96, 64},
      {"av1_vorbis.webm", true, 50, 96, 64},
      {"av1_opus_odd.webm", false, 50, 75, 53},
      {"av1_422.webm", false, 25, 96, 64},
      {"av1_size_change.webm", false, 50, 128, 80},  // the size of the last picture
  };
  for (const FileCase& fc : cases) {
    SCOPED_TRACE(fc.file);
    std::vector<uint8_t> bytes = LoadFixture(fc.file);
    ASSERT_FALSE(bytes.empty());
    ClockedSink sink;
    Shown shown;
    PlayerUnderTest player(std::move(bytes), fc.withSink ? &sink : nullptr, false);
    VideoController* c = player.Get();
    RunUntil(*c, fc.withSink ? &sink : nullptr, &shown, DONE);
    EXPECT_EQ(DONE, c->GetState());
    EXPECT_FALSE(c->GetErrors().HasError()) << c->GetErrors().GetMessage();
    EXPECT_EQ(fc.pictures, shown.timestamps.size());
    EXPECT_TRUE(Increasing(shown.timestamps));
    EXPECT_EQ(fc.width, shown.width);
    EXPECT_EQ(fc.height, shown.height);
    EXPECT_TRUE(shown.opaqueEverywhere);
  }
}

// Files the components cannot play in part: the controller still reaches
// DONE, plays what can be played, and the failed component says why.
TEST_F(PlaybackTest, UnplayableStream_EndsInDoneWithTheComponentsError) {
  struct Case {
    const char* name;
    const char* file;
    bool withSink;
    bool corruptVorbisHeader;  // "vorbis" of the identification header becomes "xorbis"
    size_t pictures;
    int32_t audioError, videoError;
  };
  const Case cases[] = {
      {"corrupt Vorbis header, with a sink: video on the stopwatch", "vp8_vorbis.webm", true, true, 50,
       AudioDecoderErrorUnsupported, 0},
      {"corrupt Vorbis header, without a sink: never decoded", "vp8_vorbis.webm", false, true, 50, 0, 0},
      {"AAC, with a sink: video on the stopwatch", "aac_audio.webm", true, false, 50,
       AudioDecoderErrorUnsupported, 0},
      {"AAC, without a sink: never read", "aac_audio.webm", false, false, 50, 0, 0},
      {"corrupt Vorbis setup header, with a sink", "vorbis_bad_setup.webm", true, false, 50,
       AudioDecoderErrorUnsupported, 0},
      {"Vorbis without CodecPrivate, with a sink", "vorbis_no_private.webm", true, false, 50,
       AudioDecoderErrorUnsupported, 0},
      {"Vorbis that never decodes, with a sink: the decoder gives up while playing",
       "vorbis_not_audio.webm", true, false, 50, AudioDecoderErrorUndecodable, 0},
      {"MPEG-4 video: no decoder for it", "mpeg4_video.webm", false, false, 0, 0,
       VideoDecoderErrorUnsupported},
      {"MPEG-4 video with a sink: the audio plays", "mpeg4_video.webm", true, false, 0, 0,
       VideoDecoderErrorUnsupported},
      // Once refused; now converted at their depth (and as grey).
      {"10-bit VP9: every picture shown", "vp9_10bit.webm", false, false, 25, 0, 0},
      {"10-bit VP9 with a sink that gets no audio", "vp9_10bit.webm", true, false, 25, 0, 0},
      {"10-bit AV1: every picture shown", "av1_10bit.webm", false, false, 25, 0, 0},
      {"monochrome AV1: every picture shown", "av1_mono.webm", false, false, 25, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> bytes = LoadFixture(k.file);
    if (k.corruptVorbisHeader) {
      const uint8_t id[] = {1, 'v', 'o', 'r', 'b', 'i', 's'};
      auto at = std::search(bytes.begin(), bytes.end(), std::begin(id), std::end(id));
      ASSERT_NE(at, bytes.end());
      at[1] = 'x';
    }
    ClockedSink sink;
    ClockedSink* s = k.withSink ? &sink : nullptr;
    Shown shown;
    PlayerUnderTest player(std::move(bytes), s, false);
    VideoController* c = player.Get();
    RunUntil(*c, s, &shown, DONE, 1000);
    EXPECT_EQ(DONE, c->GetState());
    EXPECT_EQ(k.pictures, shown.timestamps.size());
    PlaybackErrors errors = c->GetErrors();
    EXPECT_EQ(0, errors.parserError);
    EXPECT_EQ(k.audioError, errors.audioDecoderError);
    EXPECT_EQ(k.videoError, errors.videoDecoderError);
  }
}

// Input and failures that used to freeze the player: each case must end in
// DONE within the media's duration plus a few seconds of clock, with the
// failure told as an error code.
TEST_F(PlaybackTest, Trouble_EndsInDoneWithinTheBoundAndTellsTheError) {
  struct Case {
    const char* name;
    const char* file;
    bool withSink, looped;
    bool corruptClusterTime;    // the second Cluster's 399 ms becomes 22927 ms
    const char* failFromStart;  // a tag whose every allocation fails from the start
    const char* failAtSeek;     // ... from the seek on
    bool seekAfterReadError;    // seek to 0 once the reader has met its error
    int32_t parserError;
  };
  const Case cases[] = {
      {"one corrupt cluster timestamp far past the Duration", "vp8_vorbis.webm", true, false, true, nullptr,
       nullptr, false, 0},
      {"a seek after a read error", "garbage_in_cluster.webm", true, false, false, nullptr, nullptr, true,
       ParserErrorCorruptStream},
      {"a seek after a read error, without a sink", "garbage_in_cluster.webm", false, false, false, nullptr,
       nullptr, true, ParserErrorCorruptStream},
      {"no video flush marker for a seek", "vp8_vorbis.webm", true, false, false, nullptr,
       "WebMParser/video frame", false, ParserErrorOutOfMemory},
      {"no audio flush marker for a seek", "vp8_vorbis.webm", true, false, false, nullptr,
       "WebMParser/audio frame", false, ParserErrorOutOfMemory},
      {"loop mode without memory for the retained packets", "vp8_vorbis.webm", true, true, false,
       "WebMParser::m_packets", nullptr, false, ParserErrorOutOfMemory},
      {"loop mode without memory for any frame", "vp8_vorbis.webm", false, true, false, "WebMParser/video frame",
       nullptr, false, ParserErrorOutOfMemory},
  };
  constexpr int kBoundTicks = int((2 + 3) * kNanosecondsPerSecond / kTick);  // 2 s of media, 3 s of slack
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> bytes = LoadFixture(k.file);
    if (k.corruptClusterTime) {
      const uint8_t clusterTime[] = {0xE7, 0x82, 0x01, 0x8F};
      auto at = std::search(bytes.begin(), bytes.end(), std::begin(clusterTime), std::end(clusterTime));
      ASSERT_NE(at, bytes.end());
      at[2] = 0x59;
    }
    ClockedSink sink;
    ClockedSink* s = k.withSink ? &sink : nullptr;
    Shown shown;
    if (k.failFromStart) vell::FailAllocationsWithTag(k.failFromStart);
    PlayerUnderTest player(std::move(bytes), s, k.looped);
    VideoController* c = player.Get();
    int ticks = 0;
    auto runUntil = [&](auto condition) {
      for (; !condition() && ticks < kBoundTicks; ++ticks) Tick(*c, s, &shown);
    };
    runUntil([&] { return c->GetState() >= PLAYING; });
    if (k.failAtSeek || k.seekAfterReadError) {
      int played = ticks + 10;
      runUntil([&] { return ticks >= played && (!k.seekAfterReadError || c->GetParser()->GetError() != 0); });
      if (k.failAtSeek) vell::FailAllocationsWithTag(k.failAtSeek);
      EXPECT_EQ(PLAYING, c->GetState()) << "where the seek comes";
      c->Seek(k.seekAfterReadError ? 0 : 1000 * kNanosecondsPerMillisecond);
      shown = Shown();
    }
    runUntil([&] { return c->GetState() == DONE; });
    vell::ClearAllocationFailures();
    EXPECT_EQ(DONE, c->GetState());
    EXPECT_LE(ticks, kBoundTicks);
    EXPECT_TRUE(Increasing(shown.timestamps));
    EXPECT_TRUE(!k.seekAfterReadError || !shown.timestamps.empty()) << "what precedes the error plays again";
    EXPECT_EQ(k.parserError, c->GetErrors().parserError);
  }
}

TEST_F(PlaybackTest, AlphaFile_PicturesCarryTransparency) {
  for (const char* file : {"vp8_alpha.webm", "vp9_alpha.webm", "av1_alpha.webm"}) {
    SCOPED_TRACE(file);
    Shown shown;
    PlayerUnderTest player(LoadFixture(file), nullptr, false);
    VideoController* c = player.Get();
    RunUntil(*c, nullptr, &shown, DONE);
    EXPECT_EQ(50u, shown.timestamps.size());
    EXPECT_FALSE(shown.opaqueEverywhere);
  }
}

TEST_F(PlaybackTest, SeekWhilePlaying_RestartsAtTheTargetWithAStartMarker) {
  ClockedSink sink;
  Shown shown;
  PlayerUnderTest player(LoadFixture("vp8_vorbis.webm"), &sink, false);
  VideoController* c = player.Get();
  RunUntil(*c, &sink, &shown, PLAYING);
  for (int i = 0; i < 30; ++i) Tick(*c, &sink, &shown);
  const MediaTime target = 1000 * kNanosecondsPerMillisecond;
  c->Seek(target);
  EXPECT_EQ(target, c->GetMediaTime());
  size_t before = shown.timestamps.size();
  RunUntil(*c, &sink, &shown, DONE);
  ASSERT_GT(shown.timestamps.size(), before);
  // Pictures before the target are decoded but never shown.
  EXPECT_GE(shown.timestamps[before], target);
  std::vector<MediaTime> markers = sink.Markers();
  ASSERT_EQ(2u, markers.size());
  EXPECT_LE(markers[1], target + 50 * kNanosecondsPerMillisecond);
  EXPECT_GE(markers[1], target - 50 * kNanosecondsPerMillisecond);
  EXPECT_EQ(0, sink.Pauses());
}

// A seek decodes from the last key frame at or before its target, also when
// the audio's pre-roll (Opus: 80 ms) starts the reading before that key
// frame, in a key frame's cluster that the one before it would otherwise be
// read from. Both files have a key frame every 400 ms, at 807 ms among
// them, and a picture every 40 ms; the target lies 43 ms after it.
TEST_F(PlaybackTest, SeekJustAfterAKeyFrame_DecodesFromThatKeyFrame) {
  struct Case {
    const char* file;
    bool looped;
    bool exact;
  };
  const Case cases[] = {{"vp9_opus.webm", false, true}, {"av1_opus_odd.webm", false, true},
                        {"vp9_opus.webm", true, true},  {"av1_opus_odd.webm", true, true},
                        {"vp9_opus.webm", false, false}, {"av1_opus_odd.webm", true, false}};
  const MediaTime key = 807 * kNanosecondsPerMillisecond;
  const MediaTime target = 850 * kNanosecondsPerMillisecond;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.file) + (k.looped ? ", looped" : "") + (k.exact ? "" : ", to the key frame"));
    ClockedSink sink;
    Shown shown;
    PlayerUnderTest player(LoadFixture(k.file), &sink, k.looped);
    VideoController* c = player.Get();
    RunUntil(*c, &sink, &shown, PLAYING);
    const uint64_t before = c->GetVideoDecoder()->GetDropCounts().beforeSeekTarget;
    c->Seek(target, k.exact);
    Shown after;
    RunUntil(*c, &sink, &after, PLAYING);
    Tick(*c, &sink, &after);
    ASSERT_FALSE(after.timestamps.empty());
    // An exact seek decodes the key frame and the picture after it (847 ms)
    // for the first picture at the target (887 ms), and shows neither; one
    // to the key frame shows the key frame itself and decodes nothing
    // before it.
    EXPECT_EQ(k.exact ? 2u : 0u, c->GetVideoDecoder()->GetDropCounts().beforeSeekTarget - before);
    EXPECT_EQ(k.exact ? 887 * kNanosecondsPerMillisecond : key, after.timestamps.front());
  }
}

// Seeking back while the pipeline is full: the pictures and audio the
// workers already held from before the seek must never reach the screen.
TEST_F(PlaybackTest, SeekBackWhilePlaying_NoPictureFromBeforeTheSeek) {
  for (int round = 0; round < 5; ++round) {
    ClockedSink sink;
    Shown shown;
    PlayerUnderTest player(LoadFixture("vp8_vorbis.webm"), &sink, false);
    VideoController* c = player.Get();
    RunUntil(*c, &sink, &shown, PLAYING);
    for (int i = 0; i < 120 + round * 7; ++i) Tick(*c, &sink, &shown);
    c->Seek(400 * kNanosecondsPerMillisecond);
    Shown after;
    RunUntil(*c, &sink, &after, DONE);
    ASSERT_FALSE(after.timestamps.empty());
    EXPECT_GE(after.timestamps.front(), 400 * kNanosecondsPerMillisecond);
    EXPECT_TRUE(Increasing(after.timestamps));
  }
}

// After the end of the input every worker has stopped its output; a seek
// must still reach them and play the file again. A sink whose clock is
// rebased a few frames late still reads the end of the file meanwhile, and
// the pictures from the start must not be dropped as overdue for it.
TEST_F(PlaybackTest, SeekAfterTheInputEnded_PlaysAgain) {
  struct Case {
    const char* name;
    bool withSink;
    int markerHold;  // engine frames the sink sits on its start marker
  };
  const Case cases[] = {{"no sink", false, 0}, {"sink", true, 0}, {"sink rebased late", true, 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClockedSink sink;
    ClockedSink* s = k.withSink ? &sink : nullptr;
    Shown shown;
    PlayerUnderTest player(LoadFixture("vp8_vorbis.webm"), s, false);
    VideoController* c = player.Get();
    RunUntil(*c, s, &shown, PLAYING);
    // Play until the last picture is queued and the picture queue stopped.
    int guard = 0;
    while (!c->GetVideoDecoder()->GetFrameQueue()->IsStopped() && guard++ < 2000) Tick(*c, s, &shown);
    ASSERT_EQ(PLAYING, c->GetState());
    if (k.markerHold) sink.HoldNextStartMarker(k.markerHold);
    c->Seek(0);
    Shown again;
    RunUntil(*c, s, &again, DONE);
    EXPECT_EQ(DONE, c->GetState());
    EXPECT_EQ(50u, again.timestamps.size());
    EXPECT_EQ(0u, c->GetPictureCounts().droppedByController);
  }
}

TEST_F(PlaybackTest, Looped_TimestampsKeepGrowingPastTheDuration) {
  for (const char* file : {"vp8_vorbis.webm", "no_duration.webm"}) {
    SCOPED_TRACE(file);
    ClockedSink sink;
    Shown shown;
    PlayerUnderTest player(LoadFixture(file), &sink, true);
    VideoController* c = player.Get();
    RunUntil(*c, &sink, &shown, PLAYING);
    for (int i = 0; i < 500; ++i) Tick(*c, &sink, &shown);  // 5 s of a 2 s file
    EXPECT_NE(DONE, c->GetState());
    EXPECT_GT(shown.timestamps.size(), 110u);
    EXPECT_TRUE(Increasing(shown.timestamps));
    EXPECT_GT(shown.timestamps.back(), 4000 * kNanosecondsPerMillisecond);
  }
}

TEST_F(PlaybackTest, BrokenFiles_EndInDoneOrPlayOnWithoutCrashing) {
  for (const char* file : {"not_ebml.bin", "trunc_ebml_header.webm", "trunc_tracks.webm", "trunc_cluster.webm",
                           "trunc_before_clusters.webm", "garbage_payload.webm", "garbage_in_cluster.webm",
                           "huge_cluster_size.webm", "huge_block_size.webm", "matroska_doctype.mkv"}) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> bytes = LoadFixture(file);
    ASSERT_FALSE(bytes.empty());
    ClockedSink sink;
    Shown shown;
    PlayerUnderTest player(std::move(bytes), &sink, false);
    VideoController* c = player.Get();
    RunUntil(*c, &sink, &shown, DONE, 1000);
    EXPECT_EQ(DONE, c->GetState());
    EXPECT_TRUE(Increasing(shown.timestamps));
  }
}

}  // namespace
