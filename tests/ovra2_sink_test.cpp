// The engine sink against a scripted engine pair: the test decides how much
// room the channel has and where its play position stands, and reads back
// every float handed over. The playback thread's progress is waited for; the
// clock after the end runs on the host's manual clock.
#include "videoplayer/sinks/ovra2_sink.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "host/ovra2/ovra2.h"
#include "host/vell/memory.h"
#include "tests/sink_test_support.h"

namespace {

using namespace sinktest;

constexpr uint32_t kHalf = kConvertFloats;

struct ScriptedEngine {
  uint32_t room = 4 * kHalf;
  uint32_t position = 0;
  std::vector<float> received;
  std::vector<uint32_t> handOvers;  // floats per hand-over
  int resets = 0;
  int32_t lastChannel = -1;
  bool plays = false;  // the position follows every hand-over at once
};
ScriptedEngine g_engine;

uint32_t EngineAudio(const float* samples, uint32_t count, int32_t channel) {
  g_engine.lastChannel = channel;
  if (!samples && count == Ovra2Sink::kResetChannel) {
    g_engine.resets++;
    return 0;
  }
  if (!samples) return g_engine.room;
  g_engine.received.insert(g_engine.received.end(), samples, samples + count);
  g_engine.handOvers.push_back(count);
  if (g_engine.plays) g_engine.position += count;
  return count;
}

uint32_t EnginePosition(int32_t) { return g_engine.position; }

// Runs engine frames until `done`: the sink hands over on the engine's tick.
bool TickUntil(const std::function<bool()>& done) {
  return WaitUntil([&] {
    vell::Tick();
    return done();
  });
}

// An engine with two channels: 0 and 1; any other takes nothing.
uint32_t TwoChannelAudio(const float* samples, uint32_t count, int32_t channel) {
  if (channel < 0 || channel > 1) return 0;
  return samples ? count : count == Ovra2Sink::kResetChannel ? 0 : 4 * kHalf;
}

class Ovra2SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_engine = ScriptedEngine();
    vell::UseManualClock();
    ASSERT_EQ(sink.Initialize(reinterpret_cast<intptr_t>(&EngineAudio), reinterpret_cast<intptr_t>(&EnginePosition), 3),
              "");
    g_engine.resets = 0;  // the channel test's
  }
  void TearDown() override {
    queue.Stop();
    sink.Stop();
    vell::UseRealClock();
  }

  // Stereo audio of `samples` frames from `first` on the ramp.
  void PushStereo(int32_t first, int32_t samples) { queue.Push(MakeFrame(0, 2, samples, Ramp(first))); }

  // Ticks until the engine has received `floats` in all.
  bool TickUntilReceived(size_t floats) {
    return TickUntil([&] { return g_engine.received.size() >= floats; });
  }

  AudioMetadata stereo48 = Format(2, 48000);
  PcmQueue queue{30};
  Ovra2Sink sink;
};

TEST_F(Ovra2SinkTest, MediaTime_IsBaseBeforeStartAndUntilFirstHandOver) {
  EXPECT_EQ(sink.GetMediaTime(), 0u);
  queue.Push(Marker(5 * kSecond));
  PushStereo(0, 8193);
  sink.Pause();
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntil([&] { return sink.GetMediaTime() == 5 * kSecond; }));
  g_engine.position = 1234;
  for (int i = 0; i < 5; ++i) vell::Tick();
  EXPECT_TRUE(g_engine.received.empty());
  EXPECT_EQ(sink.GetMediaTime(), 5 * kSecond);

  sink.Resume();
  ASSERT_TRUE(TickUntilReceived(kHalf));
  EXPECT_EQ(sink.GetMediaTime(), 5 * kSecond);  // the engine has played nothing yet
  g_engine.position = 1234 + 96000;
  EXPECT_EQ(sink.GetMediaTime(), 6 * kSecond);
  EXPECT_EQ(g_engine.lastChannel, 3);
}

TEST_F(Ovra2SinkTest, MediaTime_FollowsWrappingPosition) {
  queue.Push(Marker(0));
  PushStereo(0, 8193);
  g_engine.position = 4294967000u;
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntilReceived(kHalf));
  g_engine.position = 100;  // 396 floats later, across the wrap
  EXPECT_EQ(sink.GetMediaTime(), 198u * 1000000 / 48);
}

TEST_F(Ovra2SinkTest, Pause_NestedPausesHoldEveryHandOverUntilMatched) {
  queue.Push(Marker(0));
  PushStereo(0, 8193);
  sink.Pause();
  sink.Pause();
  sink.Start(stereo48, queue);
  for (int i = 0; i < 200; ++i) {
    vell::Tick();
    KivThreadSleep(1);
  }
  EXPECT_TRUE(g_engine.received.empty());
  sink.Resume();
  for (int i = 0; i < 50; ++i) vell::Tick();
  EXPECT_TRUE(g_engine.received.empty());
  sink.Resume();
  ASSERT_TRUE(TickUntilReceived(kHalf));
  EXPECT_EQ(g_engine.handOvers, std::vector<uint32_t>{kHalf});
}

TEST_F(Ovra2SinkTest, HandOver_WaitsForEngineRoomForTheWholeHalf) {
  queue.Push(Marker(0));
  PushStereo(0, 8193);
  g_engine.room = kHalf - 2;
  sink.Start(stereo48, queue);
  for (int i = 0; i < 200; ++i) {
    vell::Tick();
    KivThreadSleep(1);
  }
  EXPECT_TRUE(g_engine.received.empty());
  g_engine.room = kHalf;
  EXPECT_TRUE(TickUntilReceived(kHalf));
}

// The partly filled last half goes over only after the engine took the one
// waiting before it; nothing is lost or reordered.
TEST_F(Ovra2SinkTest, EndOfQueue_LastHalfFollowsTheWaitingOneInOrder) {
  queue.Push(Marker(0));
  PushStereo(0, 8192);
  PushStereo(8192, 1000);
  queue.Stop();
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntilReceived(kHalf + 2000));
  EXPECT_EQ(g_engine.handOvers, (std::vector<uint32_t>{kHalf, 2000}));
  for (int32_t j = 0; j < 9192; ++j) {
    ASSERT_EQ(g_engine.received[2 * j], float(Ramp(0)(j, 0)) / 32768.0f) << j;
    ASSERT_EQ(g_engine.received[2 * j + 1], float(Ramp(0)(j, 1)) / 32768.0f) << j;
  }
}

TEST_F(Ovra2SinkTest, IsFinished_OnceClockPassesPushedAudioThenClockFollowsWallClock) {
  queue.Push(Marker(kSecond));
  PushStereo(0, 4800);  // 100 ms
  queue.Stop();
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntilReceived(9600));
  ASSERT_TRUE(WaitUntil([&] { return !sink.IsFinished() && sink.GetMediaTime() == kSecond; }));
  g_engine.position = 9600;  // all played: exactly the pushed duration, not past it
  ASSERT_TRUE(WaitUntil([&] { return sink.GetMediaTime() == kSecond + 100 * kMs; }));
  EXPECT_FALSE(sink.IsFinished());
  vell::AdvanceManualClockNs(1 * kMs);
  EXPECT_TRUE(sink.IsFinished());
  vell::AdvanceManualClockNs(999 * kMs);
  EXPECT_EQ(sink.GetMediaTime(), kSecond + 1100 * kMs);
  ExpectClockHeldWhilePaused(sink, kSecond + 1100 * kMs, 5 * kSecond);
}

TEST_F(Ovra2SinkTest, IsFinished_ZeroHertzTrackEndsWithItsQueue) {
  AudioMetadata zero = Format(2, 0);
  queue.Push(Marker(0));
  PushStereo(0, 100);
  queue.Stop();
  sink.Start(zero, queue);
  EXPECT_TRUE(TickUntil([&] { return sink.IsFinished(); }));
  sink.Stop();  // before `zero` goes: the sink holds the metadata until Stop
}

// A frame larger than the conversion buffer is played in pieces of it.
TEST_F(Ovra2SinkTest, LargeFrame_IsSplitAndNothingIsLost) {
  g_engine.plays = true;
  queue.Push(Marker(0));
  PushStereo(0, 20000);
  queue.Stop();
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntilReceived(40000));
  ASSERT_EQ(g_engine.received.size(), 40000u);
  for (int32_t j = 0; j < 20000; ++j) ASSERT_EQ(g_engine.received[2 * j], float(Ramp(0)(j, 0)) / 32768.0f) << j;
}

TEST_F(Ovra2SinkTest, Start_WhileRunningOnAnotherQueueStopsAndResetsTheChannelFirst) {
  queue.Push(Marker(0));
  PushStereo(0, 8193);
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntilReceived(kHalf));
  int resetsBefore = g_engine.resets;
  PcmQueue other(30);
  other.Push(Marker(7 * kSecond));
  other.Push(MakeFrame(0, 2, 8193, Ramp(100000)));
  sink.Start(stereo48, other);
  EXPECT_EQ(g_engine.resets, resetsBefore + 1);
  ASSERT_TRUE(TickUntilReceived(2 * kHalf));
  EXPECT_EQ(g_engine.received[kHalf], float(Ramp(100000)(0, 0)) / 32768.0f);
  EXPECT_EQ(sink.GetMediaTime(), 7 * kSecond);
  other.Stop();
  sink.Stop();
}

// The controller starts the sink again with the same queue after every seek;
// the halves filled meanwhile must survive it.
TEST_F(Ovra2SinkTest, Start_WhileRunningOnTheSameQueueKeepsTheFilledHalves) {
  queue.Push(Marker(0));
  PushStereo(0, 8193);
  sink.Pause();
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntil([&] { return queue.Count() == 0; }));
  sink.Start(stereo48, queue);
  sink.Resume();
  ASSERT_TRUE(TickUntilReceived(kHalf));
  EXPECT_EQ(g_engine.resets, 1);  // the start marker's only
  EXPECT_EQ(g_engine.received[0], float(Ramp(0)(0, 0)) / 32768.0f);
}

// A seek while paused: the old half still waits and the engine holds old
// audio. The marker takes the half back and resets the channel, even while
// paused, and the first sample handed over after resuming is the marker's.
TEST_F(Ovra2SinkTest, StartMarker_AfterSeekWhilePausedPlaysNewAudioFirstAtMarkerTime) {
  queue.Push(Marker(0));
  PushStereo(0, 8192);
  PushStereo(8192, 8192);
  PushStereo(16384, 8192);
  sink.Pause();
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntil([&] { return queue.Count() == 0; }));
  sink.Resume();
  ASSERT_TRUE(TickUntilReceived(kHalf));
  g_engine.position = 5000;
  sink.Pause();
  PushStereo(24576, 8192);
  // Half 1 waits for the paused engine; the thread holds the fourth frame
  // and waits to publish half 0.
  ASSERT_TRUE(WaitUntil([&] { return queue.Count() == 0; }));
  int resetsBefore = g_engine.resets;
  queue.Flush();
  queue.Push(Marker(30 * kSecond));
  queue.Push(MakeFrame(0, 2, 8193, Ramp(50000)));
  // Already before the engine frame that applies the rebase.
  ASSERT_TRUE(WaitUntil([&] { return sink.GetMediaTime() == 30 * kSecond; }));
  ASSERT_TRUE(TickUntil([&] { return sink.GetMediaTime() == 30 * kSecond; }));
  EXPECT_EQ(g_engine.resets, resetsBefore + 1);
  size_t before = g_engine.received.size();
  sink.Resume();
  ASSERT_TRUE(TickUntilReceived(before + kHalf));
  EXPECT_EQ(g_engine.received[before], float(Ramp(50000)(0, 0)) / 32768.0f);
  EXPECT_EQ(sink.GetMediaTime(), 30 * kSecond);
  g_engine.position += 4800;
  EXPECT_EQ(sink.GetMediaTime(), 30 * kSecond + 50 * kMs);
}

// A Stop throws the halves and the engine's audio away; a Start after it
// continues on the clock from the next sample the queue gives.
TEST_F(Ovra2SinkTest, Stop_ThenStartAgainKeepsTheClockInStepWithTheNextSample) {
  queue.Push(Marker(2 * kSecond));
  PushStereo(0, 4800);
  sink.Start(stereo48, queue);
  ASSERT_TRUE(WaitUntil([&] { return queue.Count() == 0; }));
  sink.Stop();
  EXPECT_EQ(sink.GetMediaTime(), 2 * kSecond + 100 * kMs);
  PushStereo(4800, 8193);
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntilReceived(kHalf));
  EXPECT_EQ(g_engine.received[0], float(Ramp(4800)(0, 0)) / 32768.0f);
  EXPECT_EQ(sink.GetMediaTime(), 2 * kSecond + 100 * kMs);
}

// Pitch, length and clock of other rates: the engine gets 48 kHz.
TEST_F(Ovra2SinkTest, Resample_OtherRatesArriveAt48kHzWithTheirLength) {
  struct Case {
    uint32_t rate;
    uint32_t channels;
  };
  for (Case c : {Case{44100, 2}, Case{22050, 1}, Case{96000, 2}, Case{48000, 1}}) {
    SCOPED_TRACE(c.rate);
    g_engine = ScriptedEngine();
    g_engine.plays = true;
    PcmQueue input(30);
    AudioMetadata format = Format(c.channels, c.rate);
    input.Push(Marker(0));
    // One second of a 1 kHz tone at full scale on every channel.
    const double rate = c.rate;
    for (int32_t first = 0; first < int32_t(c.rate); first += 4096) {
      int32_t n = std::min<int32_t>(4096, int32_t(c.rate) - first);
      input.Push(MakeFrame(0, int32_t(c.channels), n, [first, rate](int32_t j, int32_t) {
        return int16_t(std::lround(16000 * std::sin(2 * M_PI * 1000 * (first + j) / rate)));
      }));
    }
    input.Stop();
    sink.Start(format, input);
    ASSERT_TRUE(TickUntil([&] { return g_engine.handOvers.size() >= 6 && g_engine.received.size() % kHalf != 0; }));
    size_t frames = g_engine.received.size() / 2;
    EXPECT_NEAR(double(frames), 48000.0, 48.0);
    int crossings = 0;
    for (size_t j = 1; j < frames; ++j) {
      crossings += (g_engine.received[2 * (j - 1)] < 0) != (g_engine.received[2 * j] < 0);
    }
    EXPECT_NEAR(crossings, 2000, 4);
    g_engine.position = uint32_t(frames * 2);
    EXPECT_NEAR(double(sink.GetMediaTime()), double(kSecond), double(kMs));
    sink.Stop();
  }
}

TEST(Ovra2SinkInitialize, RefusesWhatCannotPlayAndChannelsHeldByAnotherSink) {
  const intptr_t audio = reinterpret_cast<intptr_t>(&TwoChannelAudio);
  const intptr_t position = reinterpret_cast<intptr_t>(&EnginePosition);
  struct Case {
    const char* name;
    intptr_t audio, position;
    int32_t channel;
    const char* refusal;  // part of the text, or "" when taken
  };
  const Case cases[] = {
      {"null entry points", 0, 0, 0, "must be the engine's entry points"},
      {"null audio function", 0, position, 0, "not 0"},
      {"null position function", audio, 0, 0, "not 0"},
      {"channel past the engine's", audio, position, 8, "channel 8 is not a channel of the engine audio module"},
      {"negative channel", audio, position, -1, "channel -1 is not a channel"},
      {"a free channel", audio, position, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ovra2Sink sink;
    std::string refused = sink.Initialize(c.audio, c.position, c.channel);
    if (*c.refusal) {
      EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
    } else {
      EXPECT_EQ(refused, "");
    }
  }
  auto first = std::make_unique<Ovra2Sink>();
  ASSERT_EQ(first->Initialize(audio, position, 0), "");
  EXPECT_EQ(first->Initialize(audio, position, 0), "");  // its own channel again
  {
    Ovra2Sink second;
    EXPECT_EQ(second.Initialize(audio, position, 0), "Ovra2Sink: channel 0 is already used by another Ovra2Sink");
    EXPECT_EQ(second.Initialize(audio, position, 1), "");
  }
  Ovra2Sink third;
  EXPECT_NE(third.Initialize(audio, position, 0), "");
  first.reset();  // gives the channel back
  EXPECT_EQ(third.Initialize(audio, position, 0), "");
  // While it plays, only the same values are taken again.
  PcmQueue queue(30);
  AudioMetadata stereo48 = Format(2, 48000);
  third.Start(stereo48, queue);
  EXPECT_EQ(third.Initialize(audio, position, 0), "");
  EXPECT_EQ(third.Initialize(audio, position, 1),
            "Ovra2Sink: the entry points and the channel cannot change while the sink plays");
  queue.Stop();
  third.Stop();
  EXPECT_EQ(third.Initialize(audio, position, 1), "");
}

// A stream cut before its first audio block, or a seek past its last one:
// the queue gives a start marker and ends. The clock must still move on
// from the marker, or the player waits for ever.
TEST_F(Ovra2SinkTest, EndOfQueue_WithNoAudioAfterTheMarkerRunsTheClockOnAndFinishes) {
  queue.Push(Marker(2 * kSecond));
  queue.Stop();
  sink.Start(stereo48, queue);
  ASSERT_TRUE(WaitUntil([&] {
    vell::Tick();
    vell::AdvanceManualClockNs(kMs);
    return sink.IsFinished();
  }));
  MediaTime at = sink.GetMediaTime();
  EXPECT_GT(at, 2 * kSecond);
  vell::AdvanceManualClockNs(100 * kMs);
  EXPECT_EQ(sink.GetMediaTime(), at + 100 * kMs);
  EXPECT_TRUE(g_engine.received.empty());
}

// No memory for the playback thread, at the first Start and at the Start
// after the end that a seek makes: until the thread runs nothing drains the
// queue and the clock stands at its base, so the sink must try again on a
// later frame, and then play everything from the marker.
TEST_F(Ovra2SinkTest, Start_ThreadRefusedIsStartedOnALaterFrameAndPlaysEverything) {
  queue.Push(Marker(kSecond));
  PushStereo(0, 4800);
  queue.Stop();
  size_t expected = 0;
  for (MediaTime marker : {kSecond, 3 * kSecond}) {
    SCOPED_TRACE(marker);
    if (marker != kSecond) {
      queue.Flush();
      queue.Push(Marker(marker));
      PushStereo(0, 4800);
      queue.Stop();
    }
    vell::FailAllocationsWithTag("KivThread::params");
    sink.Start(stereo48, queue);
    for (int i = 0; i < 3; ++i) vell::Tick();
    EXPECT_EQ(g_engine.received.size(), expected);
    vell::ClearAllocationFailures();
    expected += 9600;
    ASSERT_TRUE(TickUntilReceived(expected));
    EXPECT_EQ(sink.GetMediaTime(), marker);
    g_engine.position += 9600;
    ASSERT_TRUE(WaitUntil([&] { return sink.GetMediaTime() == marker + 100 * kMs; }));
    vell::AdvanceManualClockNs(1 * kMs);
    EXPECT_TRUE(sink.IsFinished());
  }
  EXPECT_EQ(g_engine.received.size(), 2 * 9600u);
}

// Played, paused, then sought to where no audio follows (the queue gives a
// marker and ends): after the resume the clock runs on from the marker.
TEST_F(Ovra2SinkTest, SeekWhilePausedToWhereNoAudioFollows_ClockRunsOnAfterResume) {
  g_engine.plays = true;
  queue.Push(Marker(0));
  PushStereo(0, 8193);
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntilReceived(kHalf));
  sink.Pause();
  ASSERT_TRUE(WaitUntil([&] { return queue.Count() == 0; }));
  queue.Flush();
  queue.Push(Marker(980 * kMs));
  queue.Stop();
  ASSERT_TRUE(TickUntil([&] { return sink.GetMediaTime() == 980 * kMs; }));
  sink.Resume();
  ASSERT_TRUE(WaitUntil([&] {
    vell::Tick();
    vell::AdvanceManualClockNs(kMs);
    return sink.IsFinished();
  }));
  MediaTime at = sink.GetMediaTime();
  vell::AdvanceManualClockNs(50 * kMs);
  EXPECT_EQ(sink.GetMediaTime(), at + 50 * kMs);
}

// Pause takes back what the engine holds unplayed; resume hands exactly
// that over again: the engine's stream, less what the reset dropped, is
// the ramp without a gap or a repeat.
TEST_F(Ovra2SinkTest, Pause_TakesBackTheUnplayedSamplesAndResumeHandsThemOverOnce) {
  queue.Push(Marker(0));
  for (int32_t first = 0; first < 5 * 8192; first += 8192) PushStereo(first, 8192);
  queue.Stop();
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntilReceived(2 * kHalf));
  EXPECT_EQ(g_engine.received.size(), 2 * kHalf);  // never more than two halves ahead
  g_engine.position = 3000;  // the engine played 1,500 frames of them
  int resets = g_engine.resets;
  const MediaTime before = sink.GetMediaTime();
  sink.Pause();
  EXPECT_EQ(g_engine.resets, resets + 1);
  vell::AdvanceManualClockNs(kSecond);
  for (int i = 0; i < 20; ++i) vell::Tick();
  EXPECT_EQ(g_engine.received.size(), 2 * kHalf);
  EXPECT_EQ(sink.GetMediaTime(), before);  // stands still while paused
  sink.Resume();
  EXPECT_EQ(g_engine.received.size(), 2 * kHalf + (2 * kHalf - 3000));
  // The engine kept the first 3,000 floats; the rest were handed over again.
  std::vector<float> heard(g_engine.received.begin(), g_engine.received.begin() + 3000);
  heard.insert(heard.end(), g_engine.received.begin() + 2 * kHalf, g_engine.received.end());
  g_engine.position = 3000 + uint32_t(heard.size() - 3000);
  g_engine.plays = true;
  ASSERT_TRUE(WaitUntil([&] {
    vell::Tick();
    vell::AdvanceManualClockNs(kMs);
    return sink.IsFinished();
  }));
  heard.insert(heard.end(), g_engine.received.begin() + 4 * kHalf - 3000, g_engine.received.end());
  ASSERT_EQ(heard.size(), size_t(2 * 5 * 8192));
  for (int32_t j = 0; j < 5 * 8192; ++j) ASSERT_EQ(heard[2 * j], float(Ramp(0)(j, 0)) / 32768.0f) << j;
}

// The engine's position moves in 5 ms steps; at 60 Hz engine frames the
// clock advances by the frame time, never by 15 or 20 ms, stays between the
// position and the position plus the smoothing bound, never goes back, and
// from the first step on reads the same on both sides of a step.
TEST_F(Ovra2SinkTest, MediaTime_BetweenPositionStepsFollowsTheHostClockWithinTheirBounds) {
  queue.Push(Marker(0));
  for (int32_t first = 0; first < 48000; first += 8000) PushStereo(first, 8000);
  queue.Stop();
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntilReceived(kHalf));
  constexpr MediaTime kStep = 5 * kMs;
  constexpr uint32_t kStepFloats = 480;
  const MediaTime tick = kSecond / 60;
  MediaTime now = 0, last = sink.GetMediaTime(), nextStep = kStep;
  for (int frame = 1; frame <= 50; ++frame) {
    // Moves the clock to the next engine frame, stepping the position on
    // the way, and reads the clock right before and right after each step.
    MediaTime target = MediaTime(frame) * tick;
    while (nextStep <= target) {
      vell::AdvanceManualClockNs(nextStep - now);
      now = nextStep;
      MediaTime before = sink.GetMediaTime();
      g_engine.position += kStepFloats;
      if (now == kStep) {
        EXPECT_EQ(before, 0u) << "the clock stands until the position first moves";
        EXPECT_EQ(sink.GetMediaTime(), kStep);
      } else {
        EXPECT_EQ(sink.GetMediaTime(), before) << "a jump at the step at " << now;
      }
      nextStep += kStep;
    }
    vell::AdvanceManualClockNs(target - now);
    now = target;
    // The engine never runs dry: it has a half beyond its position.
    ASSERT_TRUE(TickUntilReceived(std::min<size_t>(96000, g_engine.position + kHalf)));
    MediaTime t = sink.GetMediaTime();
    MediaTime device = MediaTime(g_engine.position / 2) * 1000000 / 48;
    ExpectSmoothReading(t, last, device, tick, frame > 1, frame);
    last = t;
  }
  // A position that stops (the engine ran dry) stops the clock within the bound.
  vell::AdvanceManualClockNs(kSecond);
  MediaTime device = MediaTime(g_engine.position / 2) * 1000000 / 48;
  EXPECT_EQ(sink.GetMediaTime(), device + SmoothClock::kAhead);
}

// Through the engine mixer on a WAV device under the manual clock: after
// pause() at most one mixer period plus the device's lead is heard, and the
// recording is the ramp with the pause's silence cut out, nothing lost and
// nothing twice.
TEST_F(Ovra2SinkTest, Pause_OnTheEngineMixerIsSilentWithinTheDeviceLatencyAndLosesNothing) {
  const std::string path = std::string(::testing::TempDir()) + "vp-ovra2-pause-" + std::to_string(getpid()) + ".wav";
  std::string error;
  ASSERT_TRUE(ovra2::OpenDevice("wavf:" + path, &error)) << error;
  Ovra2Sink real;
  ASSERT_EQ(real.Initialize(reinterpret_cast<intptr_t>(ovra2::GetDirectSoundPtr()),
                            reinterpret_cast<intptr_t>(ovra2::GetStreamPositionPtr()), 5),
            "");
  PcmQueue input(30);
  const int32_t total = 48000;
  PushNeverSilentStream(input, total);
  real.Start(stereo48, input);
  // One engine frame of 10 ms: the clock moves, the sink hands over, the
  // device takes what its lead allows.
  auto frame = [&] {
    vell::AdvanceManualClockNs(10 * kMs);
    vell::Tick();
    ASSERT_TRUE(WaitForDeviceLead(ovra2::DevicePlayedFrames(), ovra2::DeviceMixedFramesForTesting));
  };
  ASSERT_TRUE(TickUntil([&] { return input.Count() < 25; }));
  const uint64_t pausedAt = PlayPauseAndResume(real, frame, ovra2::DevicePlayedFrames);
  ovra2::CloseDevice();
  ExpectPausedRecording(TakeFloatWav(path), pausedAt, total, "pause()");
}

// A position that stops (the device ran dry) lets the clock run kAhead
// past it; once it moves again the clock stands until the sound catches up
// with it and then follows the position, rather than staying kAhead ahead
// of the sound from then on.
TEST_F(Ovra2SinkTest, MediaTime_AfterThePositionStoppedComesBackToIt) {
  queue.Push(Marker(0));
  for (int32_t first = 0; first < 48000; first += 8000) PushStereo(first, 8000);
  queue.Stop();
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntilReceived(kHalf));
  constexpr MediaTime kStep = 5 * kMs;
  auto device = [] { return MediaTime(g_engine.position / 2) * 1000000 / 48; };
  auto step = [&] {
    vell::AdvanceManualClockNs(kStep);
    sink.GetMediaTime();
    g_engine.position += 480;
    return sink.GetMediaTime();
  };
  for (int i = 0; i < 10; ++i) step();
  vell::AdvanceManualClockNs(100 * kMs);  // the position stands
  const MediaTime stalled = sink.GetMediaTime();
  EXPECT_EQ(stalled, device() + SmoothClock::kAhead);
  MediaTime t = step();
  EXPECT_EQ(t, stalled) << "stands until the sound catches up";
  for (int i = 0; i < 9; ++i) t = step();
  EXPECT_EQ(t, device());
}

// Through the engine mixer on a WAV device under the manual clock, read at
// 3 ms engine frames (across the mixer's 5 ms periods): the clock stands
// while the device plays out its 40 ms lead after the first hand-over and
// after a resume, and then follows what was heard, never ahead of it and
// behind it by at most a period.
TEST_F(Ovra2SinkTest, MediaTime_OnTheEngineMixerFollowsWhatWasHeard) {
  const std::string path = std::string(::testing::TempDir()) + "vp-ovra2-heard-" + std::to_string(getpid()) + ".wav";
  std::string error;
  ASSERT_TRUE(ovra2::OpenDevice("wavf:" + path, &error)) << error;
  Ovra2Sink real;
  ASSERT_EQ(real.Initialize(reinterpret_cast<intptr_t>(ovra2::GetDirectSoundPtr()),
                            reinterpret_cast<intptr_t>(ovra2::GetStreamPositionPtr()), 5),
            "");
  PcmQueue input(30);
  PushNeverSilentStream(input, 48000);
  real.Start(stereo48, input);
  std::vector<ClockReading> readings;
  auto frame = [&](bool read) {
    vell::AdvanceManualClockNs(3 * kMs);
    vell::Tick();
    ASSERT_TRUE(WaitForDeviceLead(ovra2::DevicePlayedFrames(), ovra2::DeviceMixedFramesForTesting));
    if (read) readings.push_back({ovra2::DevicePlayedFrames(), real.GetMediaTime()});
  };
  for (int i = 0; i < 100; ++i) frame(true);
  real.Pause();
  for (int i = 0; i < 30; ++i) frame(false);
  real.Resume();
  for (int i = 0; i < 100; ++i) frame(true);
  real.Stop();
  ovra2::CloseDevice();
  ExpectClockOnWhatWasHeard(readings, TakeFloatWav(path), 5 * kMs);
}

// At a rate the position counts stretched output: the played time is the
// audio it was made from, as the clock maps it.
TEST_F(Ovra2SinkTest, PlayedTime_AtARateIsTheAudioTheOutputWasStretchedFrom) {
  sink.SetRate(2.0);
  queue.Push(Marker(0));
  for (int32_t first = 0; first < 48000; first += 8000) PushStereo(first, 8000);
  sink.Start(stereo48, queue);
  ASSERT_TRUE(TickUntilReceived(kHalf));
  g_engine.position = 2 * 9600;  // 200 ms of output
  MediaTime played = 0;
  ASSERT_TRUE(sink.GetPlayedTime(&played));
  EXPECT_NEAR(double(played), 400e6, 20e6);
  EXPECT_NEAR(double(played), double(sink.GetMediaTime()), 1e6);
}

// Without entry points (a sink script never initialised) nothing is heard,
// but the clock keeps the audio's time on the host clock and the sink ends.
TEST(Ovra2SinkStandIn, WithoutEntryPointsTheClockFollowsTheHostClockAndFinishes) {
  vell::UseManualClock();
  Ovra2Sink sink;
  PcmQueue queue(30);
  AudioMetadata stereo48 = Format(2, 48000);
  queue.Push(Marker(kSecond));
  queue.Push(MakeFrame(0, 2, 4800));  // 100 ms
  queue.Stop();
  sink.Start(stereo48, queue);
  MediaTime advanced = 0;
  ASSERT_TRUE(WaitUntil([&] {
    vell::Tick();
    if (sink.IsFinished()) return true;
    vell::AdvanceManualClockNs(kMs);
    advanced += kMs;
    return false;
  }));
  EXPECT_GE(advanced, 100 * kMs);  // not before its audio's time has passed
  EXPECT_GT(sink.GetMediaTime(), kSecond + 100 * kMs);
  EXPECT_LE(sink.GetMediaTime(), kSecond + 102 * kMs);
  sink.Stop();
  vell::UseRealClock();
}

// The stand-in engine plays on the host clock: a pause stops it with the
// sink's clock, so that after the resume the clock goes on from where it
// stood, not from where a stand-in that kept playing would be.
TEST(Ovra2SinkStandIn, Pause_StandInStandsStillWhileTheHostClockMoves) {
  vell::UseManualClock();
  Ovra2Sink sink;
  PcmQueue queue(30);
  AudioMetadata stereo48 = Format(2, 48000);
  queue.Push(Marker(0));
  for (int i = 0; i < 10; ++i) queue.Push(MakeFrame(0, 2, 4800));  // 1 s
  queue.Stop();
  sink.Start(stereo48, queue);
  ASSERT_TRUE(WaitUntil([&] {
    vell::Tick();
    if (sink.GetMediaTime() >= 100 * kMs) return true;
    vell::AdvanceManualClockNs(kMs);
    return false;
  }));
  sink.Pause();
  const MediaTime paused = sink.GetMediaTime();
  for (int i = 0; i < 50; ++i) {
    vell::AdvanceManualClockNs(10 * kMs);
    vell::Tick();
    EXPECT_EQ(sink.GetMediaTime(), paused);
  }
  sink.Resume();
  vell::AdvanceManualClockNs(10 * kMs);
  vell::Tick();
  EXPECT_NEAR(double(sink.GetMediaTime()), double(paused + 10 * kMs), double(kMs));
  sink.Stop();
  vell::UseRealClock();
}

TEST(StereoConvert, GainAndLayoutTable) {
  struct Case {
    const char* name;
    int32_t channels;
    std::vector<int16_t> frame;  // one sample frame
    float volume;
    float left, right;
  };
  const float s = 0.70710678f;
  const Case cases[] = {
      {"mono doubled", 1, {16384}, 0.5f, 0.25f, 0.25f},
      {"stereo in order", 2, {-32768, 16384}, 1.0f, -1.0f, 0.5f},
      {"volume 0 is silence", 2, {-32768, 32767}, 0.0f, 0.0f, 0.0f},
      {"NaN volume is silence", 2, {-32768, 32767}, NAN, 0.0f, 0.0f},
      {"huge volume stays finite", 1, {32767}, 1e30f, 65534.0f, 65534.0f},
      {"3.0 centre at -3 dB", 3, {0, 32767, 0}, 1.0f, s * 32767 / 32768, s * 32767 / 32768},
      {"3.0 right from its own position", 3, {0, 0, 16384}, 1.0f, 0.0f, 0.5f},
      {"5.1 front left only left", 6, {16384, 0, 0, 0, 0, 0}, 1.0f, 0.5f, 0.0f},
      {"5.1 rear right to right", 6, {0, 0, 0, 0, 16384, 0}, 1.0f, 0.0f, s * 0.5f},
      {"5.1 LFE left out", 6, {0, 0, 0, 0, 0, 32767}, 1.0f, 0.0f, 0.0f},
      {"7.1 side left to left", 8, {0, 0, 0, 16384, 0, 0, 0, 0}, 1.0f, s * 0.5f, 0.0f},
      {"quad rear left to left", 4, {0, 0, 16384, 0}, 1.0f, s * 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> data = c.frame;
    PcmFrame frame{0, 1, c.channels, data.data()};
    float out[2] = {-9, -9};
    MixToStereo(frame, 0, 1, SanitizeGain(c.volume), out);
    EXPECT_NEAR(out[0], c.left, 1e-6 * std::fabs(c.left) + 1e-7);
    EXPECT_NEAR(out[1], c.right, 1e-6 * std::fabs(c.right) + 1e-7);
  }
}

TEST(StereoConvert, ManyChannelsPlayTheFirstTwoAndReadOnlyTheirFrame) {
  std::vector<int16_t> data(255 * 3, 7);
  data[255] = 16384;      // frame 1, channel 0
  data[255 + 1] = -16384; // frame 1, channel 1
  PcmFrame frame{0, 3, 255, data.data()};
  float out[2];
  MixToStereo(frame, 1, 1, 1.0f, out);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], -0.5f);
}

}  // namespace
