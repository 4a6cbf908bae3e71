// MediaClock on the host's manual clock and the sink double's reported
// position: the three clocks it reads, the pauses it holds, and that
// reading never moves it.
#include <gtest/gtest.h>

#include "tests/controller_test_support.h"
#include "tests/doubles/double_decoders.h"
#include "videoplayer/controller/media_clock.h"

namespace {

using namespace controllertest;
using doubles::DoubleOutput;
using doubles::DoubleSink;

// Runs a MediaClock against time and sink positions that the tests set by hand, so readings can be
// checked exactly. Read takes its value from the sink's position, from a stopwatch when there is
// no sink, or from an end clock once Tick has found the audio over. Pauses are counted, and the
// count has to follow whichever clock is in charge. A start marker at the front of the PCM queue
// means the sink has not reached the seek position yet, so its reading is ignored until the marker
// is popped.
class MediaClockTest : public VideoControllerTest {};

// Pushes a start marker (no samples) at `time` to the front of an empty queue.
void PushStartMarker(PcmQueue& pcm, MediaTime time) {
  PcmFrame* marker = doubles::NewPcmFrame(time);
  // A fatal assertion returns from this helper only, so after a failed allocation the calling test
  // carries on with an empty queue.
  ASSERT_NE(nullptr, marker);
  marker->samples = 0;
  marker->channels = 0;
  pcm.Push(marker);
}

TEST_F(MediaClockTest, Stopwatch_CountsFromTheSeekBaseOnceEveryPauseIsMatched) {
  MediaClock clock(nullptr);
  clock.Pause();  // the construction pause
  clock.SetSeekBase(10 * kSecond);
  EXPECT_EQ(10 * kSecond, clock.Read(nullptr)) << "not started: the seek base";
  clock.StartPlaying();
  clock.Pause();  // the user's
  // Two pauses are held here, so these 100 ms must not show up in any later reading.
  vell::AdvanceManualClockNs(Ms(100));
  EXPECT_EQ(10 * kSecond, clock.Read(nullptr)) << "started held by its pauses";
  clock.Resume();
  vell::AdvanceManualClockNs(Ms(100));
  EXPECT_EQ(10 * kSecond, clock.Read(nullptr)) << "one pause still held";
  clock.Resume();
  vell::AdvanceManualClockNs(Ms(40));
  EXPECT_EQ(10 * kSecond + Ms(40), clock.Read(nullptr));
  clock.SetRate(2.0);
  vell::AdvanceManualClockNs(Ms(40));
  // 40 ms at rate 1 plus 40 ms at rate 2 is 120 ms; applying the new rate to time already counted
  // would give 160.
  EXPECT_EQ(10 * kSecond + Ms(120), clock.Read(nullptr)) << "at twice the rate from here";
}

TEST_F(MediaClockTest, Sink_PausesNestOnItAndAreAllGivenBack) {
  DoubleSink sink;
  MediaClock clock(&sink);
  EXPECT_EQ(1.0, sink.Rate()) << "a sink from a faster player plays at 1 again";
  clock.Pause();
  clock.Pause();
  clock.Resume();
  clock.Pause();
  // Two pauses, less one resume, plus one more pause leaves two on the sink.
  EXPECT_EQ(2, sink.PauseDepth());
  clock.SetRate(0.5);
  EXPECT_EQ(0.5, sink.Rate());
  clock.ReleaseSink();
  EXPECT_EQ(0, sink.PauseDepth()) << "the next player gets the sink unpaused";
  EXPECT_EQ(nullptr, clock.GetSink());
  // The sink is already gone, so a second release must not give the same pauses back again.
  clock.ReleaseSink();
  EXPECT_EQ(0, sink.PauseDepth()) << "let go once";
}

TEST_F(MediaClockTest, SetSinkAside_ThePausesMoveToTheStopwatch) {
  DoubleSink sink;
  // A position far from 0 makes it visible if Read still consulted the sink after it was set
  // aside.
  sink.SetMediaTime(7 * kSecond);
  MediaClock clock(&sink);
  clock.Pause();
  clock.Pause();
  clock.SetSinkAside();
  EXPECT_EQ(0, sink.PauseDepth());
  EXPECT_EQ(nullptr, clock.GetSink());
  clock.StartPlaying();
  vell::AdvanceManualClockNs(Ms(50));
  EXPECT_EQ(0u, clock.Read(nullptr)) << "the sink's reading plays no part; two pauses hold the stopwatch";
  clock.Resume();
  clock.Resume();
  vell::AdvanceManualClockNs(Ms(50));
  // Only the 50 ms after the second resume count; the 50 ms before it passed under the transferred
  // pauses.
  EXPECT_EQ(Ms(50), clock.Read(nullptr));
  EXPECT_EQ(0, sink.PauseDepth()) << "the resumes went to the stopwatch";
}

TEST_F(MediaClockTest, Sink_ItsReadingUntilAStartMarkerWaitsForIt) {
  DoubleSink sink;
  DoubleOutput<PcmFrame> output(30);
  PcmQueue& pcm = output.Queue();
  MediaClock clock(&sink);
  clock.Seek(5 * kSecond);
  sink.SetMediaTime(Ms(900));  // still the position before the seek
  PushStartMarker(pcm, 5 * kSecond);
  // The marker is still queued, so Read gives the 5 s seek position and not the sink's stale 900
  // ms.
  EXPECT_EQ(5 * kSecond, clock.Read(&pcm));
  pcm.Pop();  // the sink took the marker and rebased
  sink.SetMediaTime(5 * kSecond + Ms(20));
  EXPECT_EQ(5 * kSecond + Ms(20), clock.Read(&pcm));
  // With no queue to look into, no marker can hold the reading back and the sink's position is
  // used directly.
  EXPECT_EQ(5 * kSecond + Ms(20), clock.Read(nullptr));
}

// The end of the audio is the tick's to find; Read reports, never switches.
TEST_F(MediaClockTest, Tick_EndClockTakesOverWhereTheSinkStopped_ReadingNeverDoes) {
  DoubleSink sink;
  MediaClock clock(&sink);
  clock.Pause();
  clock.StartPlaying();
  clock.Resume();
  sink.SetMediaTime(Ms(50));
  sink.SetFinished(true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ms(50), clock.Read(nullptr));
  vell::AdvanceManualClockNs(Ms(30));
  EXPECT_EQ(Ms(50), clock.Read(nullptr)) << "no reading starts the end clock";
  EXPECT_FALSE(clock.HasAudioEnded());

  // The sink reports finished, but the callback also has to agree before the end clock may start.
  clock.Tick(nullptr, [] { return false; });
  EXPECT_FALSE(clock.HasAudioEnded()) << "the audio has not ended for the caller";
  clock.Tick(nullptr, [] { return true; });
  EXPECT_TRUE(clock.HasAudioEnded());
  EXPECT_EQ(Ms(50), clock.Read(nullptr));
  vell::AdvanceManualClockNs(Ms(30));
  EXPECT_EQ(Ms(80), clock.Read(nullptr)) << "the end clock carries it on";
  int asked = 0;
  // This callback counts its calls and would answer yes, so a count of 0 shows Tick did not
  // consult it.
  clock.Tick(nullptr, [&asked] { return ++asked > 0; });
  EXPECT_EQ(0, asked) << "ended once: not asked again";
  EXPECT_EQ(Ms(80), clock.Read(nullptr)) << "nor started again";
  clock.Pause();
  vell::AdvanceManualClockNs(Ms(500));
  EXPECT_EQ(Ms(80), clock.Read(nullptr)) << "it pauses with the sink";
  clock.Resume();

  clock.Seek(2 * kSecond);
  sink.SetMediaTime(2 * kSecond);
  // The sink double still reports finished; the seek alone clears the ended state, and no Tick has
  // run since.
  EXPECT_FALSE(clock.HasAudioEnded()) << "a seek plays on the sink's clock again";
  EXPECT_EQ(2 * kSecond, clock.Read(nullptr));
}

TEST_F(MediaClockTest, Tick_NotWhileAStartMarkerWaitsNorWithoutASink) {
  DoubleSink sink;
  DoubleOutput<PcmFrame> output(30);
  MediaClock clock(&sink);
  PushStartMarker(output.Queue(), kSecond);
  int asked = 0;
  // Both clocks share this counter, and it answers yes whenever asked, so an unwanted question
  // shows in the count.
  auto ended = [&asked] { return ++asked > 0; };
  clock.Tick(&output.Queue(), ended);
  EXPECT_FALSE(clock.HasAudioEnded()) << "the sink's clock is not this position's yet";
  EXPECT_EQ(0, asked);
  MediaClock stopwatch(nullptr);
  stopwatch.Tick(nullptr, ended);
  EXPECT_FALSE(stopwatch.HasAudioEnded());
  EXPECT_EQ(0, asked);
}

}  // namespace
