// VideoController while it plays, against the scriptable doubles
// (tests/doubles): the media clock, absent audio or decoders, late pictures,
// buffering and the end of playback, pausing, statistics, seeking after the
// end of the input and the queries.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller_test_support.h"
#include "videoplayer/core/picture_statistics.h"

namespace {

using namespace controllertest;

// Playing on the sink's clock with the pictures that reached PLAYING popped:
// the picture queue holds only what the test pushes.
doubles::DoubleOutput<VideoFrame>& PlayWithNoPictures(Playback& p) {
  p.ReachState(PLAYING);
  doubles::DoubleOutput<VideoFrame>& out = p.Video()->Output();
  out.PopFront(5);
  return out;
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

// Without a sink the stopwatch is the clock, and it runs at the rate: each
// change goes on from the reading it was made at, across pauses and seeks.
TEST_F(VideoControllerTest, Rate_WithoutSinkStopwatchRunsAtTheRate) {
  Playback p(WithoutSink());
  VideoController& c = p.Controller();
  c.SetRate(2.0);
  p.ReachState(INITIAL_BUFFERING);
  p.FillQueues();
  ASSERT_EQ(PLAYING, p.Update());
  vell::AdvanceManualClockNs(Ms(100));
  EXPECT_EQ(Ms(200), c.GetMediaTime());
  c.SetRate(0.5);
  vell::AdvanceManualClockNs(Ms(100));
  EXPECT_EQ(Ms(250), c.GetMediaTime());
  c.Pause();
  vell::AdvanceManualClockNs(kSecond);
  c.SetRate(4.0);
  c.Resume();
  vell::AdvanceManualClockNs(Ms(10));
  EXPECT_EQ(Ms(290), c.GetMediaTime());

  c.Seek(3 * kSecond);
  p.FillQueues();
  ASSERT_EQ(PLAYING, p.Update());
  vell::AdvanceManualClockNs(Ms(100));
  EXPECT_EQ(3 * kSecond + Ms(400), c.GetMediaTime());
}

// The sink plays at the rate; a new controller sets a sink that came from
// a faster player back to 1.
TEST_F(VideoControllerTest, Rate_GoesToTheSinkWhichStartsAtOne) {
  Playback p(WithSink());
  VideoController& c = p.Controller();
  EXPECT_EQ(1.0, p.Sink()->Rate());
  c.SetRate(1.5);
  EXPECT_EQ(1.5, p.Sink()->Rate());
  EXPECT_EQ(1.5, c.GetRate());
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
// can be made for it (an AAC track). Both play the video silently on the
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

// Audio that nobody decodes and that runs far ahead of the video (a loop
// pass longer than its blocks, a corrupt timestamp) fills its queue before
// the pictures that end buffering are read: the reader is then held by a
// queue no clock will drain, and the video decoder has nothing left. The
// controller lets the unplayed audio go, in every state from buffering on,
// but only while the pictures wait for video input that is used up.
TEST_F(VideoControllerTest, UnplayedAudioHoldingTheReader_GoesWhileTheVideoInputIsEmpty) {
  struct Case {
    const char* name;
    PlaybackOptions options;
    bool videoWaiting;  // an encoded video frame is still queued
    bool released;
  };
  const Case cases[] = {
      {"no audio decoder, video input used up", WithoutAudioDecoder(), false, true},
      {"no audio decoder, video still queued", WithoutAudioDecoder(), true, false},
      {"audio decoded: its decoder drains the queue", WithSink(), false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (State state : {INITIAL_BUFFERING, BUFFERING}) {
      SCOPED_TRACE(StateName(state));
      Playback p(k.options);
      p.ReachState(state);
      EncodedFrameQueue* audio = p.Parser().AudioQueue();
      EncodedFrameQueue* video = p.Parser().VideoQueue();
      while (video->TryPop()) {
      }
      while (audio->TryPop()) {
      }
      while (p.Video()->Output().Queue().TryPop()) {
      }
      ASSERT_TRUE(p.Parser().TryPushAudio(10 * kSecond));
      ASSERT_TRUE(p.Parser().TryPushAudio(40 * kSecond));
      ASSERT_TRUE(audio->IsFull());
      if (k.videoWaiting) {
        ASSERT_TRUE(p.Parser().TryPushVideo(Ms(40)));
      }
      p.Update();
      EXPECT_EQ(!k.released, audio->IsFull());
      EXPECT_EQ(k.released ? 1u : 2u, audio->Count());
    }
  }
}

// The same with audio that is decoded: the next video lies behind a full
// encoded audio queue that only playing drains (its decoder waits on a full
// PCM queue). Buffering does not wait for pictures that cannot come, and
// playback does not rebuffer for them; while video is still queued it does.
TEST_F(VideoControllerTest, VideoHeldBehindFullAudio_PlaysTheAudioMeanwhile) {
  for (bool videoWaiting : {false, true}) {
    SCOPED_TRACE(videoWaiting ? "video still queued" : "video input used up");
    Playback p(WithSink());
    p.ReachState(INITIAL_BUFFERING);
    p.FillPcm();
    ASSERT_TRUE(p.Parser().TryPushAudio(0));
    ASSERT_TRUE(p.Parser().TryPushAudio(30 * kSecond));
    ASSERT_TRUE(p.Parser().AudioQueue()->IsFull());
    if (videoWaiting) {
      ASSERT_TRUE(p.Parser().TryPushVideo(Ms(40)));
    }
    EXPECT_STREQ(StateName(videoWaiting ? INITIAL_BUFFERING : PLAYING), StateName(p.Update()));
    if (videoWaiting) continue;
    EXPECT_EQ(nullptr, p.Controller().GetCurrentFrame());
    EXPECT_STREQ(StateName(PLAYING), StateName(p.Update())) << "no rebuffering for pictures that cannot come";
    ASSERT_TRUE(p.Parser().TryPushVideo(Ms(40)));  // the reader moves on
    EXPECT_STREQ(StateName(BUFFERING), StateName(p.Update())) << "now the pictures are awaited again";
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
      {"stopped, clock 81 ms: the last picture is shown once before it goes", true, Ms(81), Ms(80), 1},
      // Timestamps are whole milliseconds: a picture never shown gives way
      // only to one due by more than their rounding.
      {"stopped, clock 80 ms: 80 due by less than the rounding, 40 stays", true, Ms(80), Ms(40), 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Playback p(WithSink());
    doubles::DoubleOutput<VideoFrame>& out = PlayWithNoPictures(p);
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

// A 60 fps file's timestamps in whole milliseconds (16 or 17 ms apart) under
// engine frames at a steady rate for 1000 frames, the queue kept topped up
// as a decoder would: no picture is passed over but where the frames slip a
// whole picture behind (at 59.94 Hz, once in 1001 frames). Taking a next picture due by a fraction of a
// millisecond as due passed over one in 75 at 59.94 Hz, and a third of them
// at 60 Hz when the frames fall on the pictures' exact times.
TEST_F(VideoControllerTest, DropLate_MillisecondStampsAtTheTickRateDropOnlyWhatTheTicksCannotShow) {
  struct Case {
    const char* name;
    double tickNs;
    MediaTime phase;  // the first frame's media time
    uint64_t dropped;
  };
  const Case cases[] = {
      {"60 Hz, frames on the pictures' times", 1e9 / 60, 0, 0},
      {"60 Hz, frames 5 ms after them", 1e9 / 60, Ms(5), 0},
      {"59.94 Hz", 1001e6 / 60, 0, 1},
      {"59.94 Hz, frames 8 ms after them", 1001e6 / 60, Ms(8), 1},
      {"75 Hz", 1e9 / 75, Ms(3), 0},
  };
  constexpr int kTicks = 1000;
  auto stamp = [](uint64_t i) { return Ms((i * 1000 + 30) / 60); };  // rounded to the millisecond
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Playback p(WithSink());
    doubles::DoubleOutput<VideoFrame>& out = PlayWithNoPictures(p);
    uint64_t next = 0;
    const uint64_t droppedBefore = p.Controller().GetPictureCounts().droppedByController;
    for (int tick = 0; tick < kTicks; ++tick) {
      while (p.Pictures()->Count() < 4) out.PushAll({stamp(next++)});
      MediaTime now = k.phase + MediaTime(tick * k.tickNs);
      p.Sink()->SetMediaTime(now);
      ASSERT_EQ(PLAYING, p.Update());
    }
    EXPECT_EQ(k.dropped, p.Controller().GetPictureCounts().droppedByController - droppedBefore);
  }
}

// Each picture counts once, where its road ended: shown (and perhaps shown
// late) when an Update leaves it in front, dropped by the controller when it
// is popped before that ever happened.
TEST_F(VideoControllerTest, PictureCounts_ShownDroppedAndLateOncePerPicture) {
  Playback p(WithSink());
  VideoController& c = p.Controller();
  doubles::DoubleOutput<VideoFrame>& out = PlayWithNoPictures(p);
  out.PushAll({Ms(200), Ms(240), Ms(280), Ms(320)});
  const ControllerPictureCounts before = c.GetPictureCounts();
  const int64_t shownBefore = vell::GetStatistic("VideoPlayer/picturesShown").total;
  struct Step {
    MediaTime clock;
    MediaTime front;
    uint64_t shown, dropped, late;  // since `before`
  };
  const Step steps[] = {
      {Ms(200), Ms(200), 1, 0, 0},  // due now: shown on time
      {Ms(210), Ms(200), 1, 0, 0},  // still in front: not counted again
      {Ms(290), Ms(280), 2, 1, 0},  // 240 was never in front
      {Ms(440), Ms(320), 3, 1, 1},  // 320 first in front 120 ms after its time
  };
  for (const Step& k : steps) {
    SCOPED_TRACE(k.clock);
    p.Sink()->SetMediaTime(k.clock);
    p.Update();
    EXPECT_EQ(k.front, FrontTimestamp(p));
    const ControllerPictureCounts& now = c.GetPictureCounts();
    EXPECT_EQ(k.shown, now.shown - before.shown);
    EXPECT_EQ(k.dropped, now.droppedByController - before.droppedByController);
    EXPECT_EQ(k.late, now.shownLate - before.shownLate);
  }
  EXPECT_EQ(int64_t(c.GetPictureCounts().shown), shownBefore + 3) << "the engine statistic agrees";
  EXPECT_EQ(int64_t(c.GetPictureCounts().droppedByController),
            vell::GetStatistic("VideoPlayer/picturesDroppedByController").total);
  EXPECT_EQ(int64_t(c.GetPictureCounts().shownLate),
            vell::GetStatistic("VideoPlayer/picturesShownLate").total);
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

// Without audio the shown picture stays queued, so a stalled download leaves
// one picture and never an empty queue; it must still rebuffer, while a
// decoder that is merely behind its full input must not.
TEST_F(VideoControllerTest, RunningLow_WithoutAudioOnlyTheShownPictureLeftAndNoInputBuffers) {
  struct Case {
    const char* name;
    MediaTime clock;      // pictures at 0, 40, ..., 160 ms
    bool inputStarved;    // encoded video queue drained, stream still open
    bool inputEnded;      // the reader reached the end of the file
    State to;
  };
  const Case cases[] = {
      {"last picture due, input drained", Ms(170), true, false, BUFFERING},
      {"last picture due, input queued", Ms(170), false, false, PLAYING},
      {"last picture due, input ended", Ms(170), true, true, PLAYING},
      {"two pictures left, input drained", Ms(130), true, false, PLAYING},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Playback p(WithoutSink());
    p.ReachState(PLAYING);
    EncodedFrameQueue* encoded = p.Parser().VideoQueue();
    ASSERT_NE(nullptr, encoded);
    if (k.inputStarved) {
      while (encoded->Count() > 0) encoded->Pop();
    }
    if (k.inputEnded) encoded->Stop();
    vell::AdvanceManualClockNs(k.clock);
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
      {"VideoPlayer/picturesShown", "pictures shown for at least one frame", KivStatisticsType_Count,
       g_picturesShownStatistic},
      {"VideoPlayer/picturesDroppedByDecoder",
       "late pictures dropped by the decode thread before the copy and conversion",
       KivStatisticsType_Count, g_picturesDroppedByDecoderStatistic},
      {"VideoPlayer/picturesDroppedByConverter", "late pictures dropped by the convert thread before conversion",
       KivStatisticsType_Count, g_picturesDroppedByConverterStatistic},
      {"VideoPlayer/picturesDroppedByController", "converted pictures passed over before any frame showed them",
       KivStatisticsType_Count, g_picturesDroppedByControllerStatistic},
      {"VideoPlayer/picturesShownLate", "pictures first shown more than 100 ms late", KivStatisticsType_Count,
       g_picturesShownLateStatistic},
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
  EXPECT_EQ(VideoDecoderErrorUnsupported, silent.Controller().GetErrors().videoDecoderError)
      << "a video track no decoder takes is not supported";
  EXPECT_EQ(0, silent.Controller().GetErrors().audioDecoderError) << "audio not read without a sink";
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

// ---------------------------------------------------------------------------
// No path waits forever: failed decoders and a sink whose audio has ended.

namespace {

DoubleSetup FailingDecoders(int32_t audioError, int32_t videoError) {
  DoubleSetup setup;
  setup.audioDecoderError = audioError;
  setup.videoDecoderError = videoError;
  return setup;
}

}  // namespace

TEST_F(VideoControllerTest, FailedDecoder_CountsAsAbsentAndKeepsItsError) {
  struct Case {
    const char* name;
    int32_t audioError, videoError;
    bool sinkUsed;  // the sink keeps time and is started
  };
  const Case cases[] = {
      {"audio decoder cannot start: the sink is set aside", AudioDecoderErrorUnsupported, 0, false},
      {"video decoder cannot start: the audio plays alone", 0, VideoDecoderErrorCannotStart, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Playback p(WithSink(), FailingDecoders(k.audioError, k.videoError));
    p.ReachState(INITIAL_BUFFERING);
    // Only what a working decoder delivers is there; nothing else is waited for.
    if (k.audioError == 0) p.FillPcm();
    if (k.videoError == 0) p.FillPictures();
    for (MediaTime t = 0; p.Parser().TryPushAudio(t);) t += Ms(100);  // 30 s: full
    for (MediaTime t = 0; t < 2 * kSecond; t += Ms(40)) p.Parser().TryPushVideo(t);
    ASSERT_STREQ(StateName(PLAYING), StateName(p.Update()));
    EXPECT_EQ(k.sinkUsed ? 1 : 0, p.Sink()->Starts());
    EXPECT_EQ(0, p.Sink()->PauseDepth()) << "no pause of ours is left on the sink";
    PlaybackErrors errors = p.Controller().GetErrors();
    EXPECT_EQ(k.audioError, errors.audioDecoderError);
    EXPECT_EQ(k.videoError, errors.videoDecoderError);
    if (k.videoError) {
      EXPECT_EQ(nullptr, p.Controller().GetCurrentFrame());
    }
    // The failed track's encoded frames are consumed as the clock passes them.
    if (k.sinkUsed) {
      p.Sink()->SetMediaTime(kSecond);
    } else {
      vell::AdvanceManualClockNs(kSecond);
    }
    p.Update();
    EncodedFrameQueue* failed = k.audioError ? p.Parser().GetAudioQueue() : p.Parser().GetVideoQueue();
    MediaTime front = 0;
    ASSERT_TRUE(failed->PeekTimestamp(0, &front));
    EXPECT_GE(front, kSecond);
  }
}

TEST_F(VideoControllerTest, VideoErrorWhileBuffering_PicturesNoLongerAwaited) {
  Playback p(WithSink());
  p.ReachState(INITIAL_BUFFERING);
  p.FillPcm();
  for (MediaTime t = 0; p.Parser().TryPushAudio(t);) t += Ms(100);
  ASSERT_TRUE(p.Parser().TryPushVideo(0));  // beside the audio, as the reader leaves it
  ASSERT_EQ(INITIAL_BUFFERING, p.Update()) << "a working decoder's pictures are waited for";
  p.Video()->SetError(VideoDecoderErrorUnsupported);  // every picture was unusable
  ASSERT_EQ(PLAYING, p.Update());
  EXPECT_EQ(PLAYING, p.Update()) << "an empty picture queue is not running low";
  p.Pcm()->Stop();
  p.Sink()->SetFinished(true);
  EXPECT_EQ(DONE, p.Update()) << "the audio's end is the end, though the queue never stopped";
  EXPECT_EQ(VideoDecoderErrorUnsupported, p.Controller().GetErrors().videoDecoderError);
}

TEST_F(VideoControllerTest, AudioEnded_MediaTimeGoesOnFromWhereTheSinkStopped) {
  Playback p(WithSink());
  p.ReachState(PLAYING);  // pictures at 0..160 ms
  p.Sink()->SetMediaTime(Ms(50));
  p.Pcm()->Stop();
  p.Sink()->SetFinished(true);  // its clock now stands at 50 ms for good
  EXPECT_EQ(PLAYING, p.Update());
  EXPECT_EQ(Ms(50), p.Controller().GetMediaTime());
  vell::AdvanceManualClockNs(Ms(30));
  EXPECT_EQ(Ms(80), p.Controller().GetMediaTime()) << "the wall clock carries it on";
  p.Controller().Pause();
  vell::AdvanceManualClockNs(Ms(500));
  EXPECT_EQ(Ms(80), p.Controller().GetMediaTime()) << "and pauses with the sink";
  p.Controller().Resume();
  p.Pictures()->Stop();
  State state = p.Update();
  for (int i = 0; i < 20 && state != DONE; ++i) {
    vell::AdvanceManualClockNs(Ms(20));
    state = p.Update();
  }
  EXPECT_EQ(DONE, state) << "the pictures after the audio's end became due";
  EXPECT_GE(p.Controller().GetMediaTime(), Ms(160));

  // A seek plays on the sink's clock again.
  Playback again(WithSink());
  again.ReachState(PLAYING);
  again.Pcm()->Stop();
  again.Sink()->SetFinished(true);
  again.Update();
  again.Controller().Seek(Ms(1000));
  again.Sink()->SetFinished(false);
  again.Sink()->SetMediaTime(Ms(1000));
  again.FillQueues();
  ASSERT_EQ(PLAYING, again.Update());
  vell::AdvanceManualClockNs(Ms(300));
  EXPECT_EQ(Ms(1000), again.Controller().GetMediaTime());
}

// Reading the media time is only a reading: script may read media_time any
// number of times between two engine frames, and what the next Update
// decides, the clock included, is the same as had nobody read it. The one
// reading that used to move something is the one that finds the sink's
// audio ended (the end clock takes over from there): that is the tick's.
TEST_F(VideoControllerTest, GetMediaTime_ReadingChangesNothing) {
  struct Outcome {
    MediaTime afterTick, later, front;
  };
  auto run = [](bool readBetweenTicks) {
    Playback p(WithSink());
    p.ReachState(PLAYING);  // pictures at 0..160 ms
    VideoController& c = p.Controller();
    p.Sink()->SetMediaTime(Ms(50));
    p.Pcm()->Stop();
    p.Sink()->SetFinished(true);  // its clock stands at 50 ms for good
    if (readBetweenTicks) {
      EXPECT_EQ(Ms(50), c.GetMediaTime());
      EXPECT_EQ(Ms(50), c.GetMediaTime()) << "twice in a row";
    }
    vell::AdvanceManualClockNs(Ms(30));
    if (readBetweenTicks) {
      EXPECT_EQ(Ms(50), c.GetMediaTime()) << "a reading starts no clock: the sink's stands";
    }
    Outcome o{};
    EXPECT_EQ(PLAYING, p.Update());
    o.afterTick = c.GetMediaTime();
    o.front = FrontTimestamp(p);
    vell::AdvanceManualClockNs(Ms(30));
    o.later = c.GetMediaTime();
    EXPECT_EQ(o.later, c.GetMediaTime()) << "read again, between ticks";
    return o;
  };
  const Outcome quiet = run(false);
  const Outcome read = run(true);
  EXPECT_EQ(Ms(50), quiet.afterTick) << "the tick finds the audio ended where the sink stopped";
  EXPECT_EQ(Ms(80), quiet.later) << "and the end clock carries it on from there";
  EXPECT_EQ(Ms(40), quiet.front);
  EXPECT_EQ(quiet.afterTick, read.afterTick);
  EXPECT_EQ(quiet.later, read.later);
  EXPECT_EQ(quiet.front, read.front);
}

// Every tick in a state that plays finds the end of the audio: the one that
// enters PLAYING (a sink whose audio ran out at once after a seek), and one
// while the user's pause holds the output. The end clock runs from there.
TEST_F(VideoControllerTest, AudioEnded_EveryTickFindsIt_EnteringPlayingOrPaused) {
  {
    Playback p(WithSink());
    p.ReachState(PLAYING);
    p.Controller().Seek(kSecond);
    p.Sink()->SetMediaTime(kSecond);
    p.Sink()->SetFinished(true);
    p.FillQueues();
    ASSERT_EQ(PLAYING, p.Update());
    vell::AdvanceManualClockNs(Ms(40));
    EXPECT_EQ(kSecond + Ms(40), p.Controller().GetMediaTime()) << "entering PLAYING";
  }
  {
    Playback p(WithSink());
    p.ReachState(PLAYING);
    p.Sink()->SetMediaTime(Ms(50));
    p.Controller().Pause();
    p.Pcm()->Stop();
    p.Sink()->SetFinished(true);
    ASSERT_EQ(PLAYING, p.Update());
    p.Controller().Resume();
    vell::AdvanceManualClockNs(Ms(30));
    EXPECT_EQ(Ms(80), p.Controller().GetMediaTime()) << "paused";
  }
}
