// VideoController teardown and its worker threads, against the scriptable
// doubles (tests/doubles): the order of destruction, workers waiting in the
// queues, failed construction and allocations, and Update never waiting for
// a worker.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller_test_support.h"
#include "tests/support/wait_until.h"

namespace {

using namespace controllertest;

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

// Starts a threaded playback (past INITIAL_BUFFERING) and waits until every
// worker is held up: the reader by the full video queue, the video decoder
// by the full picture queue, the audio decoder and the sink by empty queues.
// Counts alone are no proof: read one after the other, they can show an
// empty PCM queue just before the audio decoder fills it again while the
// sink's thread has not run yet. So each worker is seen blocked in its
// queue, downstream of the pictures first: once the pictures are full only
// Update frees them, so the video decoder, and then the reader behind it,
// stay blocked; with no audio arriving any more, a decoder and a sink seen
// blocked on empty queues stay blocked too.
void PlayUntilEveryWorkerWaits(Playback& p) {
  p.BecomeReady();
  // The sink may drain the PCM queue before PLAYING's own step has run, so
  // the same Update can already have moved on to BUFFERING.
  while (p.Update() == INITIAL_BUFFERING) KivThreadSleep(0);
  EncodedFrameQueue* audio = p.Parser().AudioQueue();
  EncodedFrameQueue* video = p.Parser().VideoQueue();
  auto blocked = [](auto* queue, uint32_t count) {
    return queue->Count() == count && queue->WaitersForTesting() == 1;
  };
  ASSERT_TRUE(WaitUntil([&] {
    return blocked(p.Pictures(), 5) && blocked(video, kThreadedVideoLimit) && blocked(audio, 0) &&
           blocked(p.Pcm(), 0);
  }));
}

TEST_F(VideoControllerTest, Destruction_WithWorkersWaitingInQueuesReturns) {
  enum Stage { kHeaders, kBuffering, kPlaying };
  for (Stage stage : {kHeaders, kBuffering, kPlaying}) {
    SCOPED_TRACE(stage);
    Playback p(stage == kPlaying ? PlayingSink() : WithSink(), Threaded());
    EncodedFrameQueue* audio = p.Parser().AudioQueue();
    EncodedFrameQueue* video = p.Parser().VideoQueue();
    if (stage == kHeaders) {
      ASSERT_TRUE(WaitUntil([&] { return audio->IsFull() || video->IsFull(); }));  // the reader waits
    } else if (stage == kBuffering) {
      // Quick decode threads may let this very Update reach PLAYING; the
      // sink does not play here, so the queues fill up all the same.
      p.BecomeReady();
      p.Update();
      ASSERT_TRUE(WaitUntil([&] { return p.Pcm()->IsFull() && p.Pictures()->IsFull() && audio->IsFull(); }));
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

}  // namespace
