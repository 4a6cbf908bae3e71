// VideoController against scriptable doubles of the parser, the decoders and
// the sink (tests/doubles). Time comes from the host's manual clock or from
// the sink double's reported position; no test sleeps.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kiv_host.h"
#include "tests/doubles/playback.h"
#include "videoplayer/controller/statistics.h"
#include "videoplayer/controller/video_controller.h"
#include "videoplayer/core/factories.h"

namespace {

using doubles::DoubleSetup;
using doubles::Doubles;
using doubles::Ms;
using doubles::Playback;
using doubles::PlaybackOptions;

constexpr MediaTime kSecond = kNanosecondsPerSecond;

const char kLogFinished[] = "VideoController: playback is finished";
const char kLogBuffering[] =
    "VideoController: starting buffering because audio/video queues are running low on frames";
const char kLogFollowUpPause[] = "VideoController: starting buffering followup pause";
const char kLogResuming[] = "VideoController: resuming playback after buffering";

PlaybackOptions WithSink() { return {}; }
PlaybackOptions WithoutSink() {
  PlaybackOptions o;
  o.sink = false;
  return o;
}
PlaybackOptions WithoutAudioTrack() {
  PlaybackOptions o;
  o.audioTrack = false;
  return o;
}
PlaybackOptions WithoutAudioDecoder() {
  PlaybackOptions o;
  o.audioDecoder = false;
  return o;
}
PlaybackOptions WithoutVideoDecoder(PlaybackOptions o) {
  o.videoDecoder = false;
  return o;
}
PlaybackOptions Unconstructed(PlaybackOptions o) {
  o.construct = false;
  return o;
}

// The lines logged since the last call; each must be on the module's channel.
std::vector<std::string> TakeLog() {
  std::vector<std::string> texts;
  for (const vell::LogLine& line : vell::TakeLogLines()) {
    EXPECT_EQ("_videoplayer", line.module);
    EXPECT_EQ("Main", line.channel);
    EXPECT_EQ(0, line.type);
    texts.push_back(line.text);
  }
  return texts;
}

int64_t StatMs(const char* name) { return vell::GetStatistic(name).total; }
uint64_t StatAdds(const char* name) { return vell::GetStatistic(name).adds; }
const char* const kInitial = "VideoPlayer/initialBuffering";
const char* const kBuffering = "VideoPlayer/buffering";
const char* const kDestructor = "VideoPlayer/destructorTime";

MediaTime FrontTimestamp(Playback& p) {
  VideoFrame* front = p.Controller().GetCurrentFrame();
  return front ? front->timestamp : ~MediaTime(0);
}

class VideoControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vell::UseManualClock();
    vell::ResetStatistics();
    vell::SetLogEcho(false);
    vell::StartLogCapture();
    m_liveBlocks = vell::GetTotalLiveBlocks();
  }
  void TearDown() override {
    vell::ClearAllocationFailures();
    EXPECT_EQ(m_liveBlocks, vell::GetTotalLiveBlocks()) << vell::MemoryReport();
    vell::StopLogCapture();
    vell::SetLogEcho(true);
    vell::UseRealClock();
  }

 private:
  uint64_t m_liveBlocks = 0;
};

// ---------------------------------------------------------------------------
// The state table: every row, from state, condition, to state, actions.

struct Counts {
  int pauses = 0, resumes = 0, starts = 0;
  size_t seeks = 0;
};

Counts Snapshot(Playback& p) {
  Counts c;
  if (p.Sink()) c = {p.Sink()->Pauses(), p.Sink()->Resumes(), p.Sink()->Starts(), 0};
  if (Doubles::Get().parser) c.seeks = p.Parser().Seeks().size();
  return c;
}

struct Transition {
  const char* name;
  PlaybackOptions options;
  State from;
  std::function<void(Playback&)> condition;  // sets it up and makes the call that meets it
  State to;
  std::vector<std::string> log;
  std::function<void(Playback&, const Counts& before)> actions;
};

void Refill(Playback& p) {
  p.FillPcm();
  p.FillPictures();
}

// After a seek: buffering again ends in PLAYING with every pause matched.
void ExpectSeekBuffersAndResumes(Playback& p, const Counts& before, MediaTime target) {
  EXPECT_EQ(std::vector<MediaTime>{target}, p.Parser().Seeks());
  EXPECT_EQ(before.seeks + 1, p.Parser().Seeks().size());
  EXPECT_EQ(0u, p.Pictures()->Count()) << "decoded queues flushed";
  EXPECT_EQ(0u, p.Pcm()->Count());
  EXPECT_EQ(target, p.Controller().GetMediaTime());
  EXPECT_EQ(1, p.Sink()->PauseDepth()) << "output paused while buffering";
  vell::AdvanceManualClockNs(Ms(120));
  uint64_t adds = StatAdds(kInitial);
  p.FillQueues();
  ASSERT_EQ(PLAYING, p.Update());
  EXPECT_EQ(adds + 1, StatAdds(kInitial));
  EXPECT_EQ(0, p.Sink()->PauseDepth()) << "the resume on entering PLAYING matches every pause";
}

const std::vector<Transition>& StateTable() {
  static const std::vector<Transition> rows = {
      {"construction with a sink: one pause, audio and video asked for", Unconstructed(WithSink()),
       UNINITIALIZED, [](Playback& p) { p.Construct(); }, PARSING_METADATA, {},
       [](Playback& p, const Counts&) {
         EXPECT_EQ(1, p.Sink()->Pauses());
         EXPECT_EQ(0, p.Sink()->Resumes());
         EXPECT_EQ(1, Doubles::Get().parserCalls);
         EXPECT_EQ(kTrackMaskAudio | kTrackMaskVideo, Doubles::Get().trackMask);
         EXPECT_EQ(1, Doubles::Get().audioTrackIndex);
         EXPECT_FALSE(Doubles::Get().looped);
         EXPECT_EQ(0, Doubles::Get().videoDecoderCalls);
       }},
      {"construction without a sink: video only", Unconstructed([] {
         PlaybackOptions o = WithoutSink();
         o.looped = true;
         return o;
       }()),
       UNINITIALIZED, [](Playback& p) { p.Construct(); }, PARSING_METADATA, {},
       [](Playback&, const Counts&) {
         EXPECT_EQ(kTrackMaskVideo, Doubles::Get().trackMask);
         EXPECT_TRUE(Doubles::Get().looped);
       }},
      {"metadata not ready yet: keeps waiting", WithSink(), PARSING_METADATA,
       [](Playback& p) { p.Update(); }, PARSING_METADATA, {},
       [](Playback&, const Counts&) { EXPECT_EQ(0, Doubles::Get().videoDecoderCalls); }},
      {"parser error: done, no decoders", WithSink(), PARSING_METADATA,
       [](Playback& p) {
         p.Parser().SetError(ParserErrorInvalidStream);
         p.Update();
       },
       DONE, {},
       [](Playback& p, const Counts&) {
         EXPECT_EQ(0, Doubles::Get().videoDecoderCalls + Doubles::Get().audioDecoderCalls);
         EXPECT_EQ(ParserErrorInvalidStream, p.Controller().GetErrors().parserError);
       }},
      {"metadata ready: decoders made from the parser's records and queues, timer started", WithSink(),
       PARSING_METADATA,
       [](Playback& p) {
         p.BecomeReady();
         p.Update();
       },
       INITIAL_BUFFERING, {},
       [](Playback& p, const Counts&) {
         Doubles& d = Doubles::Get();
         EXPECT_EQ(&p.Parser().GetVideoMetadata(), d.videoDecoderMetadata);
         EXPECT_EQ(p.Parser().VideoQueue(), d.videoDecoderInput);
         EXPECT_EQ(&p.Parser().GetAudioMetadata(), d.audioDecoderMetadata);
         EXPECT_EQ(p.Parser().AudioQueue(), d.audioDecoderInput);
         EXPECT_EQ(1, p.Sink()->PauseDepth());
         vell::AdvanceManualClockNs(Ms(250));
         p.FillQueues();
         p.Update();
         EXPECT_EQ(250, StatMs(kInitial));
       }},
      {"metadata ready, no audio track: the sink is set aside with no pause held", WithoutAudioTrack(),
       PARSING_METADATA,
       [](Playback& p) {
         p.BecomeReady();
         p.Update();
       },
       INITIAL_BUFFERING, {},
       [](Playback& p, const Counts&) {
         EXPECT_EQ(0, Doubles::Get().audioDecoderCalls);
         EXPECT_EQ(1, p.Sink()->Pauses());
         EXPECT_EQ(1, p.Sink()->Resumes());
       }},
      {"metadata ready, no decoder for the audio: set aside as without audio", WithoutAudioDecoder(),
       PARSING_METADATA,
       [](Playback& p) {
         p.BecomeReady();
         p.Update();
       },
       INITIAL_BUFFERING, {},
       [](Playback& p, const Counts&) {
         EXPECT_EQ(1, Doubles::Get().audioDecoderCalls);
         EXPECT_EQ(0, p.Sink()->PauseDepth());
       }},
      {"29 PCM frames: keeps buffering", WithSink(), INITIAL_BUFFERING,
       [](Playback& p) {
         p.FillQueues();
         p.Audio()->Output().PopFront(1);
         p.Update();
       },
       INITIAL_BUFFERING, {}, nullptr},
      {"4 pictures: keeps buffering", WithSink(), INITIAL_BUFFERING,
       [](Playback& p) {
         p.FillQueues();
         p.Video()->Output().PopFront(1);
         p.Update();
       },
       INITIAL_BUFFERING, {}, nullptr},
      {"encoded audio short of 30 s: keeps buffering", WithSink(), INITIAL_BUFFERING,
       [](Playback& p) {
         Refill(p);
         p.Parser().TryPushAudio(0);
         p.Parser().TryPushAudio(30 * kSecond - 1);
         p.Update();
       },
       INITIAL_BUFFERING, {}, nullptr},
      {"without audio, 29 encoded video frames: keeps buffering", WithoutSink(), INITIAL_BUFFERING,
       [](Playback& p) {
         p.FillPictures();
         for (int i = 0; i < 29; ++i) p.Parser().TryPushVideo(Ms(40) * i);
         p.Update();
       },
       INITIAL_BUFFERING, {}, nullptr},
      {"queues filled: statistic, sink started on the PCM queue, output resumed", WithSink(),
       INITIAL_BUFFERING,
       [](Playback& p) {
         p.FillQueues();
         p.Update();
       },
       PLAYING, {},
       [](Playback& p, const Counts& before) {
         EXPECT_EQ(1u, StatAdds(kInitial));
         EXPECT_EQ(before.starts + 1, p.Sink()->Starts());
         EXPECT_EQ(&p.Parser().GetAudioMetadata(), p.Sink()->StartedMetadata());
         EXPECT_EQ(p.Pcm(), p.Sink()->StartedQueue());
         EXPECT_EQ(before.resumes + 1, p.Sink()->Resumes());
         EXPECT_EQ(0, p.Sink()->PauseDepth());
       }},
      {"end of the encoded audio counts as buffered", WithSink(), INITIAL_BUFFERING,
       [](Playback& p) {
         Refill(p);
         p.Parser().EndInput();
         p.Update();
       },
       PLAYING, {}, nullptr},
      {"queues filled without a sink: the stopwatch starts at 0 and runs", WithoutSink(), INITIAL_BUFFERING,
       [](Playback& p) {
         p.FillQueues();
         p.Update();
       },
       PLAYING, {},
       [](Playback& p, const Counts&) {
         EXPECT_EQ(0u, p.Controller().GetMediaTime());
         vell::AdvanceManualClockNs(Ms(40));
         EXPECT_EQ(Ms(40), p.Controller().GetMediaTime());
       }},
      {"finished: done", WithSink(), PLAYING,
       [](Playback& p) {
         p.EndDecodedQueues();
         p.Sink()->SetFinished(true);
         p.Update();
       },
       DONE, {kLogFinished}, nullptr},
      {"PCM running low: buffering, output paused", WithSink(), PLAYING,
       [](Playback& p) {
         p.Audio()->Output().PopFront(21);
         p.Update();
       },
       BUFFERING, {kLogBuffering},
       [](Playback& p, const Counts& before) { EXPECT_EQ(before.pauses + 1, p.Sink()->Pauses()); }},
      {"pictures running low: buffering", WithSink(), PLAYING,
       [](Playback& p) {
         p.Video()->Output().PopFront(5);
         p.Update();
       },
       BUFFERING, {kLogBuffering}, nullptr},
      {"paused: PLAYING does nothing at all", WithSink(), PLAYING,
       [](Playback& p) {
         p.Controller().Pause();
         p.Sink()->SetMediaTime(10 * kSecond);
         p.Audio()->Output().PopFront(25);
         p.Update();
       },
       PLAYING, {}, [](Playback& p, const Counts&) { EXPECT_EQ(5u, p.Pictures()->Count()); }},
      {"still running low: keeps buffering", WithSink(), BUFFERING,
       [](Playback& p) {
         vell::AdvanceManualClockNs(5 * kSecond);
         p.Update();
       },
       BUFFERING, {}, nullptr},
      {"no longer low: statistic, timer restarted, follow-up pause", WithSink(), BUFFERING,
       [](Playback& p) {
         vell::AdvanceManualClockNs(Ms(300));
         Refill(p);
         p.Update();
       },
       FINISHING_BUFFERING, {kLogFollowUpPause},
       [](Playback& p, const Counts& before) {
         EXPECT_EQ(300, StatMs(kBuffering));
         EXPECT_EQ(before.resumes, p.Sink()->Resumes());
         vell::AdvanceManualClockNs(Ms(1999));
         EXPECT_EQ(FINISHING_BUFFERING, p.Update()) << "the timer restarted at the transition";
       }},
      {"follow-up pause under 2 s: keeps pausing", WithSink(), FINISHING_BUFFERING,
       [](Playback& p) {
         vell::AdvanceManualClockNs(Ms(1999));
         p.Update();
       },
       FINISHING_BUFFERING, {}, nullptr},
      {"follow-up pause of 2 s over: output resumed", WithSink(), FINISHING_BUFFERING,
       [](Playback& p) {
         vell::AdvanceManualClockNs(2 * kSecond);
         p.Update();
       },
       PLAYING, {kLogResuming},
       [](Playback& p, const Counts& before) {
         EXPECT_EQ(before.resumes + 1, p.Sink()->Resumes());
         EXPECT_EQ(0, p.Sink()->PauseDepth());
       }},
      {"seek while playing: paused, parser seeks, queues flushed", WithSink(), PLAYING,
       [](Playback& p) { p.Controller().Seek(7 * kSecond); }, INITIAL_BUFFERING, {},
       [](Playback& p, const Counts& before) {
         EXPECT_EQ(before.pauses + 1, p.Sink()->Pauses());
         ExpectSeekBuffersAndResumes(p, before, 7 * kSecond);
       }},
      {"seek while buffering: takes over the buffering pause", WithSink(), BUFFERING,
       [](Playback& p) { p.Controller().Seek(7 * kSecond); }, INITIAL_BUFFERING, {},
       [](Playback& p, const Counts& before) {
         EXPECT_EQ(before.pauses, p.Sink()->Pauses());
         ExpectSeekBuffersAndResumes(p, before, 7 * kSecond);
       }},
      {"seek in the follow-up pause: takes over its pause", WithSink(), FINISHING_BUFFERING,
       [](Playback& p) { p.Controller().Seek(7 * kSecond); }, INITIAL_BUFFERING, {},
       [](Playback& p, const Counts& before) { ExpectSeekBuffersAndResumes(p, before, 7 * kSecond); }},
      {"seek while parsing the headers: ignored", WithSink(), PARSING_METADATA,
       [](Playback& p) { p.Controller().Seek(7 * kSecond); }, PARSING_METADATA, {},
       [](Playback& p, const Counts&) { EXPECT_TRUE(p.Parser().Seeks().empty()); }},
      {"seek while initially buffering: ignored", WithSink(), INITIAL_BUFFERING,
       [](Playback& p) { p.Controller().Seek(7 * kSecond); }, INITIAL_BUFFERING, {},
       [](Playback& p, const Counts& before) {
         EXPECT_TRUE(p.Parser().Seeks().empty());
         EXPECT_EQ(before.pauses, p.Sink()->Pauses());
         EXPECT_EQ(0u, p.Controller().GetMediaTime());
       }},
      {"seek when done: ignored", WithSink(), DONE, [](Playback& p) { p.Controller().Seek(7 * kSecond); },
       DONE, {}, [](Playback& p, const Counts&) { EXPECT_TRUE(p.Parser().Seeks().empty()); }},
      {"done is final", WithSink(), DONE, [](Playback& p) { p.Update(); }, DONE, {}, nullptr},
  };
  return rows;
}

TEST_F(VideoControllerTest, StateTable_EveryRowMovesAndActsAsDrawn) {
  for (const Transition& row : StateTable()) {
    SCOPED_TRACE(row.name);
    vell::ResetStatistics();
    Playback p(row.options);
    p.ReachState(row.from);
    TakeLog();
    Counts before = Snapshot(p);
    row.condition(p);
    EXPECT_STREQ(StateName(row.to), StateName(p.GetState()));
    EXPECT_EQ(row.log, TakeLog());
    if (row.actions) row.actions(p, before);
  }
}

TEST_F(VideoControllerTest, Update_NothingToPlayGoesFromHeadersToDoneInOneCall) {
  // The video track has no decoder and there is no sink: one Update passes
  // PARSING_METADATA and INITIAL_BUFFERING and finishes in the PLAYING step.
  Playback p(WithoutVideoDecoder(WithoutSink()));
  for (MediaTime t = 0; p.Parser().TryPushVideo(t);) t += Ms(40);  // 30 frames read ahead
  p.BecomeReady();
  EXPECT_EQ(DONE, p.Update());
  EXPECT_EQ(std::vector<std::string>{kLogFinished}, TakeLog());
}

// ---------------------------------------------------------------------------
// The media clock.

TEST_F(VideoControllerTest, MediaTime_WithoutSinkIsStopwatchPlusSeekBase) {
  Playback p(WithoutSink());
  VideoController& c = p.Controller();
  vell::AdvanceManualClockNs(Ms(500));
  EXPECT_EQ(0u, c.GetMediaTime()) << "still paused from construction";
  p.ReachState(INITIAL_BUFFERING);
  vell::AdvanceManualClockNs(Ms(500));
  EXPECT_EQ(0u, c.GetMediaTime());
  p.FillQueues();
  ASSERT_EQ(PLAYING, p.Update());
  EXPECT_EQ(0u, c.GetMediaTime());
  vell::AdvanceManualClockNs(Ms(120));
  EXPECT_EQ(Ms(120), c.GetMediaTime());

  c.Seek(10 * kSecond);
  vell::AdvanceManualClockNs(Ms(300));
  EXPECT_EQ(10 * kSecond, c.GetMediaTime()) << "the seek position until PLAYING";
  p.FillQueues();
  ASSERT_EQ(PLAYING, p.Update());
  EXPECT_EQ(10 * kSecond, c.GetMediaTime());
  vell::AdvanceManualClockNs(Ms(40));
  EXPECT_EQ(10 * kSecond + Ms(40), c.GetMediaTime());
}

TEST_F(VideoControllerTest, MediaTime_WithSinkIsSinkPositionOutsideInitialBuffering) {
  Playback p(WithSink());
  VideoController& c = p.Controller();
  p.Sink()->SetMediaTime(Ms(700));
  EXPECT_EQ(Ms(700), c.GetMediaTime());
  p.ReachState(INITIAL_BUFFERING);
  EXPECT_EQ(0u, c.GetMediaTime());
  p.FillQueues();
  ASSERT_EQ(PLAYING, p.Update());
  EXPECT_EQ(Ms(700), c.GetMediaTime());
  vell::AdvanceManualClockNs(kSecond);
  EXPECT_EQ(Ms(700), c.GetMediaTime()) << "the wall clock plays no part";

  c.Seek(2 * kSecond);
  EXPECT_EQ(2 * kSecond, c.GetMediaTime());
  p.FillQueues();
  p.Sink()->SetMediaTime(2 * kSecond + Ms(20));
  ASSERT_EQ(PLAYING, p.Update());
  EXPECT_EQ(2 * kSecond + Ms(20), c.GetMediaTime());
}

// A sink, but no audio reaches it: the file has no audio track, or no decoder
// can be made for it (an Opus track). Both play the video silently on the
// stopwatch and leave the sink alone.
TEST_F(VideoControllerTest, NoAudioForSink_VideoPlaysSilentlyOnStopwatch) {
  for (PlaybackOptions options : {WithoutAudioTrack(), WithoutAudioDecoder()}) {
    SCOPED_TRACE(options.audioTrack ? "no audio decoder" : "no audio track");
    Playback p(options);
    VideoController& c = p.Controller();
    p.ReachState(PLAYING);
    EXPECT_EQ(0, p.Sink()->PauseDepth()) << "no pause of this controller left on the sink";
    EXPECT_EQ(0, p.Sink()->Starts());
    p.Sink()->SetMediaTime(5 * kSecond);
    EXPECT_EQ(0u, c.GetMediaTime());

    vell::AdvanceManualClockNs(Ms(100));
    EXPECT_EQ(Ms(100), c.GetMediaTime());
    EXPECT_EQ(PLAYING, p.Update());
    EXPECT_EQ(Ms(80), FrontTimestamp(p)) << "pictures follow the stopwatch";

    int sinkPauses = p.Sink()->Pauses();
    c.Pause();
    vell::AdvanceManualClockNs(kSecond);
    EXPECT_EQ(Ms(100), c.GetMediaTime()) << "Pause stops the stopwatch";
    EXPECT_EQ(sinkPauses, p.Sink()->Pauses());
    c.Resume();

    c.Seek(3 * kSecond);
    p.Video()->Output().PushAll({3 * kSecond, 3 * kSecond + Ms(40)});
    p.Video()->Output().Queue().Stop();
    p.FillQueues();  // the encoded queues, as for any file with or without audio
    EXPECT_EQ(PLAYING, p.Update());
    vell::AdvanceManualClockNs(Ms(40));
    EXPECT_EQ(PLAYING, p.Update()) << "the last picture is shown once it is due";
    EXPECT_EQ(DONE, p.Update()) << "the end of the pictures ends playback; the sink is not asked";
    p.Destroy();
    EXPECT_EQ(0, p.Sink()->Stops()) << "the sink set aside was never started";
  }
}

// Nobody else takes the frames of a track without a decoder: left alone, the
// audio would hold the reader after 30 s (starving the video), and the video
// beside audio has no bound at all.
TEST_F(VideoControllerTest, NoDecoder_EncodedFramesDiscardedAsTheClockPassesThem) {
  {
    SCOPED_TRACE("audio without a decoder, on the stopwatch");
    Playback p(WithoutAudioDecoder());
    p.ReachState(PLAYING);
    EncodedFrameQueue* audio = p.Parser().AudioQueue();
    ASSERT_TRUE(audio->IsFull()) << "0 and 30 s queued: the reader waits";
    vell::AdvanceManualClockNs(Ms(1));
    p.Update();
    EXPECT_EQ(1u, audio->Count());
    EXPECT_FALSE(audio->IsFull()) << "the reader goes on";
  }
  {
    SCOPED_TRACE("video without a decoder, on the sink");
    Playback p(WithoutVideoDecoder(WithSink()));
    p.ReachState(INITIAL_BUFFERING);
    for (MediaTime t = 0; t < Ms(200); t += Ms(40)) p.Parser().TryPushVideo(t);
    p.Sink()->SetMediaTime(kSecond);
    p.Update();
    EncodedFrameQueue* video = p.Parser().VideoQueue();
    EXPECT_EQ(5u, video->Count()) << "nothing is discarded before PLAYING";
    p.FillQueues();
    p.Sink()->SetMediaTime(Ms(100));
    ASSERT_EQ(PLAYING, p.Update());
    p.Update();
    EXPECT_EQ(2u, video->Count()) << "120 and 160 ms are not due yet";
  }
}

TEST_F(VideoControllerTest, NoAudioForSink_UserPauseHeldBeforeHeadersMovesToStopwatch) {
  Playback p(WithoutAudioTrack());
  VideoController& c = p.Controller();
  c.Pause();
  p.BecomeReady();
  ASSERT_EQ(INITIAL_BUFFERING, p.Update());
  EXPECT_EQ(2, p.Sink()->Pauses());
  EXPECT_EQ(2, p.Sink()->Resumes());
  p.FillQueues();
  ASSERT_EQ(PLAYING, p.Update());
  vell::AdvanceManualClockNs(kSecond);
  EXPECT_EQ(0u, c.GetMediaTime()) << "the user's pause now holds the stopwatch";
  c.Resume();
  vell::AdvanceManualClockNs(Ms(40));
  EXPECT_EQ(Ms(40), c.GetMediaTime());
  EXPECT_EQ(2, p.Sink()->Resumes());
}

// ---------------------------------------------------------------------------
// Late pictures.

TEST_F(VideoControllerTest, SkipThreshold_ClockMinus50msWithBothDecoders) {
  struct Case {
    MediaTime clock, threshold;
  };
  for (Case k : {Case{Ms(30), 0}, Case{Ms(50), 0}, Case{Ms(51), Ms(1)}, Case{Ms(130), Ms(80)}}) {
    SCOPED_TRACE(k.clock);
    Playback p(WithSink());
    p.ReachState(PLAYING);
    p.Sink()->SetMediaTime(k.clock);
    p.Update();
    ASSERT_FALSE(p.Video()->SkipThresholds().empty());
    EXPECT_EQ(k.threshold, p.Video()->SkipThresholds().back());
  }
  Playback silent(WithoutSink());
  silent.ReachState(PLAYING);
  vell::AdvanceManualClockNs(Ms(500));
  silent.Update();
  EXPECT_TRUE(silent.Video()->SkipThresholds().empty()) << "only with both decoders";
}

TEST_F(VideoControllerTest, DropLate_FrontIsNewestDuePictureOrNextOne) {
  struct Case {
    const char* name;
    bool stopped;
    MediaTime clock;
    MediaTime front;
    uint32_t left;
  };
  const Case cases[] = {
      {"open, clock 50 ms: the 40 ms picture is current", false, Ms(50), Ms(40), 2},
      {"open, clock 30 ms: nothing due yet but the first", false, Ms(30), 0, 3},
      {"open, clock 40 ms: a picture due exactly now is current", false, Ms(40), Ms(40), 2},
      {"open, clock 100 ms: the last due one stays", false, Ms(100), Ms(80), 1},
      {"stopped, clock 50 ms: the due 40 ms picture stays until 80 ms is due", true, Ms(50), Ms(40), 2},
      {"stopped, clock 80 ms: the last picture is shown once before it goes", true, Ms(80), Ms(80), 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Playback p(WithSink());
    p.ReachState(PLAYING);
    doubles::DoubleOutput<VideoFrame>& out = p.Video()->Output();
    out.PopFront(5);
    out.PushAll({0, Ms(40), Ms(80)});
    if (k.stopped) out.Queue().Stop();
    p.Sink()->SetMediaTime(k.clock);
    uint64_t returned = out.Returned();
    p.Update();
    EXPECT_EQ(k.left, p.Pictures()->Count());
    EXPECT_EQ(k.front, FrontTimestamp(p));
    EXPECT_EQ(returned + 3 - k.left, out.Returned()) << "dropped pictures go back to their owner";
  }
}

TEST_F(VideoControllerTest, DropLate_ContinuesWhileBufferingAndInFollowUpPause) {
  Playback p(WithSink());
  p.ReachState(BUFFERING);
  p.Sink()->SetMediaTime(Ms(90));  // audio already handed over still plays out
  p.Update();
  EXPECT_EQ(Ms(80), FrontTimestamp(p));
  p.FillPcm();
  ASSERT_EQ(FINISHING_BUFFERING, p.Update());
  p.Sink()->SetMediaTime(Ms(130));
  p.Update();
  EXPECT_EQ(Ms(120), FrontTimestamp(p));
}

// ---------------------------------------------------------------------------
// Running low and the end of the media.

TEST_F(VideoControllerTest, RunningLow_StartsBufferingOnlyForOpenQueuesBelowTheMark) {
  struct Case {
    const char* name;
    uint32_t pcmLeft;
    bool pcmStopped;
    bool picturesUsedUp;  // every picture taken
    bool picturesStopped;
    State to;
  };
  const Case cases[] = {
      {"9 PCM frames, open", 9, false, false, false, BUFFERING},
      {"10 PCM frames", 10, false, false, false, PLAYING},
      {"no PCM frame, stopped", 0, true, false, false, PLAYING},
      {"no picture, open", 30, false, true, false, BUFFERING},
      {"no picture, stopped", 30, false, true, true, PLAYING},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Playback p(WithSink());
    p.ReachState(PLAYING);
    p.Audio()->Output().PopFront(30 - k.pcmLeft);
    if (k.pcmStopped) p.Pcm()->Stop();
    if (k.picturesUsedUp) p.Video()->Output().PopFront(5);
    if (k.picturesStopped) p.Pictures()->Stop();
    EXPECT_STREQ(StateName(k.to), StateName(p.Update()));
  }
}

TEST_F(VideoControllerTest, Finished_NeedsPicturesUsedUpAndSinkFinished) {
  struct Case {
    const char* name;
    PlaybackOptions options;
    bool picturesEnded;  // used up and stopped
    bool sinkFinished;
    State to;
  };
  const Case cases[] = {
      {"pictures used up, sink finished", WithSink(), true, true, DONE},
      {"pictures used up, sink still playing", WithSink(), true, false, PLAYING},
      {"pictures used up, no sink", WithoutSink(), true, false, DONE},
      {"pictures left, sink finished", WithSink(), false, true, PLAYING},
      {"no video decoder, sink finished", WithoutVideoDecoder(WithSink()), false, true, DONE},
      {"no video decoder, sink still playing", WithoutVideoDecoder(WithSink()), false, false, PLAYING},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Playback p(k.options);
    p.ReachState(PLAYING);
    if (k.picturesEnded) p.EndDecodedQueues();
    if (p.Sink()) p.Sink()->SetFinished(k.sinkFinished);
    EXPECT_STREQ(StateName(k.to), StateName(p.Update()));
  }
}

TEST_F(VideoControllerTest, Finished_FileWithNothingReadIsDoneAtOnce) {
  // No sink, and a file without a video track: neither queue exists, so there
  // is nothing to buffer and nothing to play.
  PlaybackOptions options = WithoutSink();
  options.videoTrack = false;
  Playback p(options);
  p.BecomeReady();
  EXPECT_EQ(DONE, p.Update());
}

TEST_F(VideoControllerTest, Finished_LastPictureDiscardedWhenDueThenDone) {
  Playback p(WithoutSink());
  p.ReachState(PLAYING);
  p.Pictures()->Stop();  // 0..160 ms delivered, no more to come
  vell::AdvanceManualClockNs(Ms(150));
  EXPECT_EQ(PLAYING, p.Update());
  EXPECT_EQ(Ms(120), FrontTimestamp(p)) << "the newest due picture, even in a stopped queue";
  vell::AdvanceManualClockNs(Ms(10));
  EXPECT_EQ(PLAYING, p.Update());
  EXPECT_EQ(Ms(160), FrontTimestamp(p)) << "the last picture is shown once it is due";
  EXPECT_EQ(DONE, p.Update());
  EXPECT_EQ(std::vector<std::string>{kLogFinished}, TakeLog());
}

// ---------------------------------------------------------------------------
// Pauses nest with the initial pause, buffering and seeking.

TEST_F(VideoControllerTest, Pause_RepeatedPauseOrResumeCountsOnce) {
  Playback p(WithSink());
  p.ReachState(PLAYING);
  VideoController& c = p.Controller();
  c.Pause();
  c.Pause();
  EXPECT_TRUE(c.IsPaused());
  EXPECT_EQ(1, p.Sink()->PauseDepth());
  c.Resume();
  c.Resume();
  EXPECT_FALSE(c.IsPaused());
  EXPECT_EQ(0, p.Sink()->PauseDepth());
}

TEST_F(VideoControllerTest, Pause_StopsStopwatchThatConstructionPaused) {
  // Were the construction pause missing, the resume on entering PLAYING
  // would leave the stopwatch one pause short and this Pause would not hold.
  Playback p(WithoutSink());
  p.ReachState(PLAYING);
  vell::AdvanceManualClockNs(Ms(100));
  p.Controller().Pause();
  vell::AdvanceManualClockNs(kSecond);
  EXPECT_EQ(Ms(100), p.Controller().GetMediaTime());
  p.Controller().Resume();
  vell::AdvanceManualClockNs(Ms(10));
  EXPECT_EQ(Ms(110), p.Controller().GetMediaTime());
}

TEST_F(VideoControllerTest, PauseSeekResume_ClockStillUntilBothAreMatched) {
  for (PlaybackOptions options : {WithSink(), WithoutSink()}) {
    SCOPED_TRACE(options.sink ? "sink" : "stopwatch");
    Playback p(options);
    VideoController& c = p.Controller();
    p.ReachState(PLAYING);
    c.Pause();
    c.Seek(5 * kSecond);
    p.FillQueues();
    ASSERT_EQ(PLAYING, p.Update());
    vell::AdvanceManualClockNs(kSecond);
    if (p.Sink()) {
      EXPECT_EQ(1, p.Sink()->PauseDepth()) << "the user's pause still holds";
    } else {
      EXPECT_EQ(5 * kSecond, c.GetMediaTime()) << "the user's pause still holds";
    }
    c.Resume();
    vell::AdvanceManualClockNs(Ms(40));
    if (p.Sink()) {
      EXPECT_EQ(0, p.Sink()->PauseDepth());
    } else {
      EXPECT_EQ(5 * kSecond + Ms(40), c.GetMediaTime());
    }
  }
}

TEST_F(VideoControllerTest, Pause_BufferingAndFollowUpPauseStillAdvance) {
  Playback p(WithSink());
  p.ReachState(BUFFERING);
  p.Controller().Pause();
  p.FillPcm();
  EXPECT_EQ(FINISHING_BUFFERING, p.Update());
  vell::AdvanceManualClockNs(2 * kSecond);
  EXPECT_EQ(PLAYING, p.Update());
  EXPECT_EQ(1, p.Sink()->PauseDepth()) << "only the user's pause is left";
  p.Audio()->Output().PopFront(30);
  EXPECT_EQ(PLAYING, p.Update()) << "paused PLAYING does not even notice running low";
  p.Controller().Resume();
  EXPECT_EQ(0, p.Sink()->PauseDepth());
  EXPECT_EQ(BUFFERING, p.Update());
}

// ---------------------------------------------------------------------------
// Statistics.

TEST_F(VideoControllerTest, Statistics_RegisteredAtLoadWithTheirDescriptions) {
  struct Entry {
    const char* name;
    const char* description;
    KivStatisticsType_t type;
    const KivStaticStatisticsEntry& object;
  };
  const Entry entries[] = {
      {kInitial, "total initial buffering time in MS", KivStatisticsType_Count, g_initialBufferingStatistic},
      {kBuffering, "total during-playback buffering time in MS", KivStatisticsType_Count, g_bufferingStatistic},
      {kDestructor, "time to destroy a controller", KivStatisticsType_Time, g_destructorTimeStatistic},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    vell::StatisticValue value = vell::GetStatistic(e.name);
    EXPECT_TRUE(value.registered);
    EXPECT_EQ(e.description, value.description);
    EXPECT_EQ(int(e.type), value.type);
    EXPECT_STREQ(e.name, e.object.GetName());
  }
}

TEST_F(VideoControllerTest, Buffering_300msAddsThreeHundredAndPlaysTwoSecondsLater) {
  Playback p(WithSink());
  p.ReachState(BUFFERING);
  vell::AdvanceManualClockNs(Ms(300) + 999999);  // whole milliseconds, truncated
  p.FillPcm();
  ASSERT_EQ(FINISHING_BUFFERING, p.Update());
  EXPECT_EQ(300, StatMs(kBuffering));
  vell::AdvanceManualClockNs(Ms(1999));
  EXPECT_EQ(FINISHING_BUFFERING, p.Update()) << "not earlier, even with every queue full";
  vell::AdvanceManualClockNs(Ms(1));
  EXPECT_EQ(PLAYING, p.Update());
  EXPECT_EQ(300, StatMs(kBuffering)) << "the follow-up pause is not counted";
  EXPECT_EQ(1u, StatAdds(kBuffering));
}

TEST_F(VideoControllerTest, InitialBuffering_AddedAtStartAndAfterEverySeek) {
  Playback p(WithoutSink());
  p.ReachState(INITIAL_BUFFERING);
  vell::AdvanceManualClockNs(Ms(120));
  p.FillQueues();
  ASSERT_EQ(PLAYING, p.Update());
  p.Controller().Seek(kSecond);
  vell::AdvanceManualClockNs(Ms(80));
  p.FillQueues();
  ASSERT_EQ(PLAYING, p.Update());
  EXPECT_EQ(200, StatMs(kInitial));
  EXPECT_EQ(2u, StatAdds(kInitial));
  EXPECT_EQ(0, StatMs(kBuffering));
}

TEST_F(VideoControllerTest, Destruction_TimedAsAWholeInStopwatchAndZone) {
  DoubleSetup setup;
  setup.parser.teardownCost = Ms(7);  // spent while the parser, destroyed last, joins its reader
  Playback p(WithSink(), setup);
  p.ReachState(PLAYING);
  vell::StartTrace();
  p.Destroy();
  EXPECT_EQ(1, vell::CountTraceZones(kDestructor));
  EXPECT_TRUE(vell::StopTrace((::testing::TempDir() + "controller_teardown.json").c_str()));
  EXPECT_EQ(7000, StatMs(kDestructor)) << "microseconds";
  EXPECT_EQ(1u, StatAdds(kDestructor));
}

// ---------------------------------------------------------------------------
// Teardown.

const std::vector<std::string>& TeardownOrder(bool sink, bool decoders) {
  static const std::vector<std::string> withSink = {
      "sink.Stop(decoded queues stopped)", "parser.CloseQueues(decoded queues stopped)",
      "~DoubleAudioDecoder", "~DoubleVideoDecoder", "~DoubleParser"};
  static const std::vector<std::string> withoutSink = {"parser.CloseQueues(decoded queues stopped)",
                                                       "~DoubleVideoDecoder", "~DoubleParser"};
  static const std::vector<std::string> headersOnly = {
      "sink.Stop(decoded queues stopped)", "parser.CloseQueues(decoded queues stopped)", "~DoubleParser"};
  if (!decoders) return headersOnly;
  return sink ? withSink : withoutSink;
}

TEST_F(VideoControllerTest, Destruction_StopsQueuesThenSinkThenClosesParserThenDeletes) {
  for (PlaybackOptions options : {WithSink(), WithoutSink()}) {
    SCOPED_TRACE(options.sink ? "sink" : "stopwatch");
    Playback p(options);
    p.ReachState(PLAYING);
    p.Destroy();
    EXPECT_EQ(TeardownOrder(options.sink, true), Doubles::Get().Events());
    if (p.Sink()) {
      EXPECT_EQ(1, p.Sink()->Stops());
    }
  }
}

// Workers waiting in every direction a queue can make them wait: the reader
// on a full encoded queue, decode threads on full outputs or empty inputs,
// the sink's thread on an empty PCM queue.
// Audio every second, video every 40 ms: the audio queue fills (30 s) before
// the video queue (bounded here, at 100 frames, so that the reader waits on
// it once the sink plays).
constexpr uint32_t kThreadedVideoLimit = 100;
DoubleSetup Threaded() {
  DoubleSetup setup;
  setup.parser.readerThread = true;
  setup.parser.videoQueueLimit = kThreadedVideoLimit;
  setup.decoderWorkers = true;
  return setup;
}

PlaybackOptions PlayingSink() {
  PlaybackOptions o;
  o.sinkPlays = true;
  return o;
}

template <class Done>
void WaitUntil(Done done) {
  while (!done()) KivThreadSleep(0);
}

// Starts a threaded playback (past INITIAL_BUFFERING) and waits until every
// worker is held up: the reader by the full video queue, the video decoder
// by the full picture queue, the audio decoder and the sink by empty queues.
void PlayUntilEveryWorkerWaits(Playback& p) {
  p.BecomeReady();
  // The sink may drain the PCM queue before PLAYING's own step has run, so
  // the same Update can already have moved on to BUFFERING.
  while (p.Update() == INITIAL_BUFFERING) KivThreadSleep(0);
  EncodedFrameQueue* audio = p.Parser().AudioQueue();
  EncodedFrameQueue* video = p.Parser().VideoQueue();
  WaitUntil([&] {
    return video->Count() == kThreadedVideoLimit && p.Pictures()->Count() == 5 && p.Pcm()->Count() == 0 &&
           audio->Count() == 0;
  });
}

TEST_F(VideoControllerTest, Destruction_WithWorkersWaitingInQueuesReturns) {
  enum Stage { kHeaders, kBuffering, kPlaying };
  for (Stage stage : {kHeaders, kBuffering, kPlaying}) {
    SCOPED_TRACE(stage);
    Playback p(stage == kPlaying ? PlayingSink() : WithSink(), Threaded());
    EncodedFrameQueue* audio = p.Parser().AudioQueue();
    EncodedFrameQueue* video = p.Parser().VideoQueue();
    if (stage == kHeaders) {
      WaitUntil([&] { return audio->IsFull() || video->IsFull(); });  // the reader waits
    } else if (stage == kBuffering) {
      // Quick decode threads may let this very Update reach PLAYING; the
      // sink does not play here, so the queues fill up all the same.
      p.BecomeReady();
      p.Update();
      WaitUntil([&] { return p.Pcm()->IsFull() && p.Pictures()->IsFull() && audio->IsFull(); });
    } else {
      PlayUntilEveryWorkerWaits(p);
    }
    p.Destroy();
    EXPECT_EQ(TeardownOrder(true, stage != kHeaders), Doubles::Get().Events());
    for (const char* tag : {"VideoPlayer.m_video", "DoubleParser", "DoubleVideoDecoder", "DoubleAudioDecoder",
                            "DoubleEncodedFrame", "VideoFrame", "PcmFrame", "KivThread::params"}) {
      EXPECT_EQ(0u, vell::GetTagUsage(tag).liveBytes) << tag;
    }
  }
}

TEST_F(VideoControllerTest, Construction_WithoutParserEndsInDone) {
  vell::FailAllocationsWithTag("DoubleParser");
  Playback p(WithSink());
  VideoController& c = p.Controller();
  EXPECT_EQ(nullptr, c.GetParser());
  EXPECT_EQ(DONE, p.Update());
  c.Seek(kSecond);
  EXPECT_EQ(DONE, p.Update());
  EXPECT_FALSE(c.GetErrors().HasError());
  EXPECT_EQ(nullptr, c.GetCurrentFrame());
}

TEST_F(VideoControllerTest, OutOfMemory_AnyFailedAllocationLeavesNothingBehind) {
  // Controller, parser, decoders, then the first frames, one at a time.
  for (uint64_t n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    Playback p(Unconstructed(WithSink()));
    vell::FailNthAllocation(n);
    p.Construct();
    if (p.HasController() && Doubles::Get().parser) {
      p.BecomeReady();
      p.Update();
      p.FillPictures();
      p.FillPcm();
      p.Parser().TryPushAudio(0);
      p.Parser().TryPushAudio(30 * kSecond);
      p.Update();
      p.Update();
    }
    p.Destroy();
    vell::ClearAllocationFailures();
  }
}

// ---------------------------------------------------------------------------
// Update never waits for a worker.

TEST_F(VideoControllerTest, Update_NeverAsksForMetadataBeforeTheyAreReady) {
  Playback p(WithSink());
  for (int i = 0; i < 20; ++i) p.Update();
  EXPECT_EQ(0, p.Parser().EarlyMetadataCalls());
  p.BecomeReady();
  p.Update();
  EXPECT_EQ(INITIAL_BUFFERING, p.GetState());
}

TEST_F(VideoControllerTest, Update_WorkersWaitingInQueuesNeverHoldItUp) {
  Playback p(PlayingSink(), Threaded());
  PlayUntilEveryWorkerWaits(p);
  VideoController& c = p.Controller();
  // Every worker waits now; were any call below to wait for one, it would
  // never return.
  EXPECT_EQ(BUFFERING, p.Update()) << "the sink drained the PCM queue";
  for (int i = 0; i < 50; ++i) {
    p.Update();
    c.GetMediaTime();
    c.GetCurrentFrame();
    c.GetErrors();
  }
  c.Pause();
  c.Resume();
  // The seek sets the pipeline moving again while Update keeps running.
  c.Seek(0);
  for (int i = 0; i < 500; ++i) {
    p.Update();
    c.GetCurrentFrame();
  }
  p.Destroy();
  EXPECT_EQ(TeardownOrder(true, true), Doubles::Get().Events());
}

// ---------------------------------------------------------------------------
// Seeking after the end of the input.

// The decoders have delivered everything and stopped their queues; the
// reader is at the end of the file. The doubles then serve the seek as the
// decoders do: as soon as the parser flushes, they refill and stop again.
TEST_F(VideoControllerTest, Seek_AfterEndOfInputPlaysAgain) {
  for (PlaybackOptions options : {WithSink(), WithoutSink()}) {
    SCOPED_TRACE(options.sink ? "sink" : "stopwatch");
    Playback p(options);
    VideoController& c = p.Controller();
    p.ReachState(PLAYING);
    p.Parser().EndInput();
    p.Pictures()->Stop();
    if (p.Pcm()) p.Pcm()->Stop();
    p.Parser().EndInputOnSeek();
    p.Video()->Output().ServeSeeksWith({kSecond + Ms(40), kSecond + Ms(80)});
    if (p.Audio()) p.Audio()->Output().ServeSeeksWith({kSecond, kSecond + Ms(20)});

    c.Seek(kSecond);
    ASSERT_EQ(INITIAL_BUFFERING, p.GetState());
    ASSERT_EQ(PLAYING, p.Update()) << "nothing else is needed to leave INITIAL_BUFFERING";
    EXPECT_EQ(kSecond + Ms(40), FrontTimestamp(p));
    if (p.Sink()) {
      p.Sink()->SetMediaTime(kSecond + Ms(80));
      p.Sink()->SetFinished(true);
    } else {
      vell::AdvanceManualClockNs(Ms(80));
    }
    EXPECT_EQ(PLAYING, p.Update()) << "the last picture is shown once it is due";
    EXPECT_EQ(DONE, p.Update()) << "and plays to the end again";
  }
}

// ---------------------------------------------------------------------------
// Queries.

TEST_F(VideoControllerTest, GetErrors_GathersTheThreeComponentCodes) {
  Playback p(WithSink());
  p.ReachState(PLAYING);
  p.Parser().SetError(ParserErrorCorruptStream);
  p.Audio()->SetError(AudioDecoderErrorUnsupported);
  p.Video()->SetError(7);
  PlaybackErrors errors = p.Controller().GetErrors();
  EXPECT_EQ(ParserErrorCorruptStream, errors.parserError);
  EXPECT_EQ(AudioDecoderErrorUnsupported, errors.audioDecoderError);
  EXPECT_EQ(7, errors.videoDecoderError);
  EXPECT_EQ(nullptr, errors.message);
  EXPECT_EQ(PLAYING, p.Update()) << "later errors do not stop playback";

  Playback silent(WithoutVideoDecoder(WithoutSink()));
  silent.BecomeReady();
  silent.Update();
  EXPECT_FALSE(silent.Controller().GetErrors().HasError()) << "absent decoders report 0";
}

TEST_F(VideoControllerTest, GetCurrentFrame_NullBelowPlayingThenTheFrontPicture) {
  Playback p(WithSink());
  p.ReachState(INITIAL_BUFFERING);
  p.FillPictures();
  EXPECT_EQ(nullptr, p.Controller().GetCurrentFrame());
  p.FillQueues();
  ASSERT_EQ(PLAYING, p.Update());
  EXPECT_EQ(p.Pictures()->Peek(0), p.Controller().GetCurrentFrame());

  Playback blind(WithoutVideoDecoder(WithSink()));
  blind.ReachState(PLAYING);
  EXPECT_EQ(nullptr, blind.Controller().GetCurrentFrame());
}

}  // namespace
