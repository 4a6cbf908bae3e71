// The wave-output sink against a scripted wave layer: the test decides what
// open and write answer, when a buffer has played and where the sample
// counter stands, and reads back the calls made. The stand-in clock and the
// clock after the end run on the host's manual clock.
#include "videoplayer/sinks/waveout_sink.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/vell/memory.h"
#include "tests/sink_test_support.h"

namespace {

using namespace sinktest;

struct Written {
  WAVEHDR* header;
  const char* data;
  DWORD bytes;
};

// Every call comes from the sink's playback thread or the test (script)
// thread, so the script is guarded by one mutex.
struct ScriptedWave {
  std::mutex mutex;
  MMRESULT openResult = MMSYSERR_NOERROR;
  int writesBeforeFailure = -1;  // -1: never fails
  bool open = false;
  WAVEFORMATEX format = {};
  std::vector<std::string> calls;  // open, pause, restart, reset, close
  std::vector<Written> written;
  std::set<WAVEHDR*> playing;
  DWORD position = 0;
  int unprepareRefusals = 0;
  WaveOutProc callback = nullptr;  // as the wave output, told of every buffer done
  DWORD_PTR instance = 0;
};
ScriptedWave* g_wave = nullptr;
HWAVEOUT const kHandle = reinterpret_cast<HWAVEOUT>(uintptr_t(0x5a5a));

void SetFlags(WAVEHDR* h, DWORD flags) { __atomic_store_n(&h->dwFlags, flags, __ATOMIC_RELEASE); }

MMRESULT Open(HWAVEOUT* h, UINT device, const WAVEFORMATEX* f, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  std::lock_guard<std::mutex> lock(g_wave->mutex);
  g_wave->calls.push_back("open");
  EXPECT_EQ(device, WAVE_MAPPER);
  EXPECT_EQ(flags, CALLBACK_FUNCTION);
  g_wave->callback = reinterpret_cast<WaveOutProc>(callback);
  g_wave->instance = instance;
  g_wave->format = *f;
  if (g_wave->openResult != MMSYSERR_NOERROR || f->nSamplesPerSec == 0) {
    return g_wave->openResult ? g_wave->openResult : WAVERR_BADFORMAT;
  }
  g_wave->open = true;
  g_wave->position = 0;  // the counter restarts at open
  *h = kHandle;
  return MMSYSERR_NOERROR;
}
MMRESULT Prepare(HWAVEOUT, WAVEHDR* h, UINT) {
  SetFlags(h, h->dwFlags | WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}
MMRESULT Unprepare(HWAVEOUT, WAVEHDR* h, UINT) {
  std::lock_guard<std::mutex> lock(g_wave->mutex);
  if (g_wave->playing.count(h)) {
    g_wave->unprepareRefusals++;
    return WAVERR_STILLPLAYING;
  }
  SetFlags(h, h->dwFlags & ~WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}
MMRESULT Write(HWAVEOUT, WAVEHDR* h, UINT) {
  std::lock_guard<std::mutex> lock(g_wave->mutex);
  if (g_wave->writesBeforeFailure == 0) return MMSYSERR_NODRIVER;
  if (g_wave->writesBeforeFailure > 0) g_wave->writesBeforeFailure--;
  SetFlags(h, (h->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE);
  g_wave->playing.insert(h);
  g_wave->written.push_back({h, h->lpData, h->dwBufferLength});
  return MMSYSERR_NOERROR;
}
MMRESULT Position(HWAVEOUT, MMTIME* t, UINT size) {
  std::lock_guard<std::mutex> lock(g_wave->mutex);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(t->wType, TIME_SAMPLES);
  t->u.sample = g_wave->position;
  return MMSYSERR_NOERROR;
}
void Call(const char* name) {
  std::lock_guard<std::mutex> lock(g_wave->mutex);
  g_wave->calls.push_back(name);
}
MMRESULT Pause(HWAVEOUT) { return Call("pause"), MMSYSERR_NOERROR; }
MMRESULT Restart(HWAVEOUT) { return Call("restart"), MMSYSERR_NOERROR; }
void DoneLocked(WAVEHDR* h) {
  SetFlags(h, (h->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE);
  if (g_wave->callback) g_wave->callback(kHandle, WOM_DONE, g_wave->instance, reinterpret_cast<DWORD_PTR>(h), 0);
}
void PlayAllLocked() {
  for (WAVEHDR* h : g_wave->playing) DoneLocked(h);
  g_wave->playing.clear();
}
MMRESULT Reset(HWAVEOUT) {
  std::lock_guard<std::mutex> lock(g_wave->mutex);
  g_wave->calls.push_back("reset");
  PlayAllLocked();
  g_wave->position = 0;
  return MMSYSERR_NOERROR;
}
MMRESULT Close(HWAVEOUT) {
  std::lock_guard<std::mutex> lock(g_wave->mutex);
  g_wave->calls.push_back("close");
  EXPECT_TRUE(g_wave->playing.empty());
  g_wave->open = false;
  return MMSYSERR_NOERROR;
}

const WaveOutApi kScripted = {Open, Prepare, Unprepare, Write, Position, Pause, Restart, Reset, Close};

const char kLogNoDevice[] = "_videoplayer/WaveOutAudioSink: the wave output device cannot be opened or has failed";

class WaveOutSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wave = &wave;
    vell::UseManualClock();
    vell::StartLogCapture();
    vell::SetLogEcho(false);
  }
  void TearDown() override {
    queue.Stop();
    sink.Stop();
    vell::StopLogCapture();
    vell::SetLogEcho(true);
    vell::UseRealClock();
    g_wave = nullptr;
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(wave.mutex);
    return wave.calls;
  }
  size_t WrittenCount() {
    std::lock_guard<std::mutex> lock(wave.mutex);
    return wave.written.size();
  }
  void SetPosition(DWORD samples) {
    std::lock_guard<std::mutex> lock(wave.mutex);
    wave.position = samples;
  }
  void PlayAll() {
    std::lock_guard<std::mutex> lock(wave.mutex);
    PlayAllLocked();
  }
  void PushStereo(int32_t samples) { queue.Push(MakeFrame(0, 2, samples)); }
  // A start marker at `marker` and `samples` of stereo, started: true once
  // the first buffer is written.
  bool StartUntilFirstWrite(int32_t samples, MediaTime marker = 0) {
    queue.Push(Marker(marker));
    PushStereo(samples);
    sink.Start(stereo, queue);
    return WaitUntil([&] { return WrittenCount() == 1; });
  }

  ScriptedWave wave;
  AudioMetadata stereo = Format(2, 44100);
  PcmQueue queue{30};
  WaveOutAudioSink sink{kScripted};
};

TEST_F(WaveOutSinkTest, Pause_BeforeOpenOnlyCountsAndTheDeviceOpensPaused) {
  sink.Pause();
  EXPECT_TRUE(Calls().empty());
  ASSERT_TRUE(StartUntilFirstWrite(1024));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open", "pause"}));
  sink.Resume();
  EXPECT_EQ(Calls().back(), "restart");
}

TEST_F(WaveOutSinkTest, Pause_TwoPausesNeedTwoResumesBeforeRestart) {
  ASSERT_TRUE(StartUntilFirstWrite(1024));
  sink.Pause();
  sink.Pause();
  sink.Resume();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open", "pause"}));
  sink.Resume();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open", "pause", "restart"}));
}

// On a moving host clock: between two steps of the device's counter the
// clock runs on the host clock, and a pause stops it there, however long
// the host clock runs meanwhile; after the resume it stands until the
// counter moves (the device plays out its latency first), then runs on
// from the counter.
TEST_F(WaveOutSinkTest, Pause_ClockBetweenCounterStepsStandsStillWhileTheHostClockMoves) {
  ASSERT_TRUE(StartUntilFirstWrite(44100));
  SetPosition(4410);
  const MediaTime atStep = sink.GetMediaTime();
  EXPECT_EQ(atStep, 100 * kMs);
  vell::AdvanceManualClockNs(5 * kMs);
  EXPECT_EQ(sink.GetMediaTime(), atStep + 5 * kMs);
  sink.Pause();
  const MediaTime paused = sink.GetMediaTime();
  vell::AdvanceManualClockNs(kSecond);
  EXPECT_EQ(sink.GetMediaTime(), paused);
  sink.Resume();
  vell::AdvanceManualClockNs(5 * kMs);
  EXPECT_EQ(sink.GetMediaTime(), paused);
  SetPosition(4410 + 441);
  EXPECT_EQ(sink.GetMediaTime(), 110 * kMs);
  vell::AdvanceManualClockNs(5 * kMs);
  EXPECT_EQ(sink.GetMediaTime(), 115 * kMs);
}

TEST_F(WaveOutSinkTest, Format_AndOneBufferPerFrameOfItsOwnBytes) {
  ASSERT_TRUE(StartUntilFirstWrite(1024));
  std::lock_guard<std::mutex> lock(wave.mutex);
  EXPECT_EQ(wave.written[0].bytes, 4096u);
  EXPECT_EQ(wave.format.wFormatTag, 1);
  EXPECT_EQ(wave.format.nChannels, 2);
  EXPECT_EQ(wave.format.nSamplesPerSec, 44100u);
  EXPECT_EQ(wave.format.wBitsPerSample, 16);
  EXPECT_EQ(wave.format.nBlockAlign, 4);
  EXPECT_EQ(wave.format.nAvgBytesPerSec, 176400u);
  EXPECT_EQ(wave.format.cbSize, 0);
}

// The device reads more than two channels in the wave format's order; the
// decoder gives them in the Vorbis order.
TEST_F(WaveOutSinkTest, Channels_ReachTheDeviceInWaveOrder) {
  struct Case {
    int32_t channels;
    std::vector<int16_t> device;  // the Vorbis channel at each wave position
  };
  const Case cases[] = {
      {1, {0}},
      {2, {0, 1}},
      {3, {0, 2, 1}},
      {4, {0, 1, 2, 3}},
      {5, {0, 2, 1, 3, 4}},
      {6, {0, 2, 1, 5, 3, 4}},
      {7, {0, 2, 1, 6, 5, 3, 4}},
      {8, {0, 2, 1, 7, 5, 6, 3, 4}},
      {9, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.channels);
    queue.Flush();
    wave.written.clear();
    AudioMetadata format = Format(uint32_t(k.channels), 44100);
    queue.Push(Marker(0));
    queue.Push(MakeFrame(0, k.channels, 3, [](int32_t j, int32_t c) { return int16_t(j * 100 + c); }));
    sink.Start(format, queue);
    ASSERT_TRUE(WaitUntil([&] { return WrittenCount() == 1; }));
    {
      std::lock_guard<std::mutex> lock(wave.mutex);
      const int16_t* data = reinterpret_cast<const int16_t*>(wave.written[0].data);
      for (int32_t j = 0; j < 3; ++j) {
        std::vector<int16_t> got(data + j * k.channels, data + (j + 1) * k.channels);
        std::vector<int16_t> want;
        for (int16_t c : k.device) want.push_back(int16_t(j * 100 + c));
        EXPECT_EQ(want, got) << "sample " << j;
      }
    }
    sink.Stop();
  }
}

TEST_F(WaveOutSinkTest, MediaTime_IsBasePlusCounterInWholeMicroseconds) {
  struct Case {
    DWORD samples;
    MediaTime expected;
  };
  ASSERT_TRUE(StartUntilFirstWrite(1024, 2 * kSecond));
  // In the order a counter moves: the clock never reads backwards.
  for (Case c : {Case{0, 2 * kSecond}, Case{1, 2 * kSecond + 22000}, Case{44100, 3 * kSecond}}) {
    SetPosition(c.samples);
    EXPECT_EQ(sink.GetMediaTime(), c.expected) << c.samples;
  }
}

// At a rate the counter counts stretched output: the played time is the
// audio it was made from (what the decoder's timestamps are matched with),
// as the clock maps it, not the output's own length.
TEST_F(WaveOutSinkTest, PlayedTime_AtARateIsTheAudioTheOutputWasStretchedFrom) {
  sink.SetRate(2.0);
  queue.Push(Marker(0));
  for (int i = 0; i < 10; ++i) PushStereo(4410);  // 1 s
  sink.Start(stereo, queue);
  ASSERT_TRUE(WaitUntil([&] { return WrittenCount() >= 3; }));
  SetPosition(8820);  // 200 ms of output
  MediaTime played = 0;
  ASSERT_TRUE(sink.GetPlayedTime(&played));
  EXPECT_NEAR(double(played), 400e6, 20e6);
  EXPECT_NEAR(double(played), double(sink.GetMediaTime()), 1e6);
}

TEST_F(WaveOutSinkTest, StartMarker_WhilePlayingResetsAtOnceAndClockIsMarkerTime) {
  ASSERT_TRUE(StartUntilFirstWrite(1024));
  SetPosition(500);
  queue.Push(Marker(9 * kSecond));
  ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 3; }));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open", "reset", "close"}));
  EXPECT_EQ(sink.GetMediaTime(), 9 * kSecond);
  PushStereo(1024);
  ASSERT_TRUE(WaitUntil([&] { return WrittenCount() == 2; }));
  EXPECT_EQ(sink.GetMediaTime(), 9 * kSecond);
  SetPosition(4410);
  EXPECT_EQ(sink.GetMediaTime(), 9 * kSecond + 100 * kMs);
}

// Ten headers rotate: the eleventh frame waits until the first buffer has
// played (unprepare answers "still playing" meanwhile), then reuses its
// header, and the first frame goes back.
TEST_F(WaveOutSinkTest, Headers_RotateAndTheOldestIsReusedOnceItHasPlayed) {
  queue.Push(Marker(0));
  for (int i = 0; i < 11; ++i) PushStereo(100);
  sink.Start(stereo, queue);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(wave.mutex);
    return wave.written.size() == 10 && wave.unprepareRefusals > 0;
  }));
  uint64_t heldFrames = vell::GetTagUsage("test PcmFrame").liveBlocks;
  {
    std::lock_guard<std::mutex> lock(wave.mutex);
    WAVEHDR* first = wave.written[0].header;
    wave.playing.erase(first);
    DoneLocked(first);
  }
  ASSERT_TRUE(WaitUntil([&] { return WrittenCount() == 11; }));
  std::lock_guard<std::mutex> lock(wave.mutex);
  EXPECT_EQ(wave.written[10].header, wave.written[0].header);
  EXPECT_NE(wave.written[10].data, wave.written[0].data);
  EXPECT_EQ(vell::GetTagUsage("test PcmFrame").liveBlocks, heldFrames - 1);
}

TEST_F(WaveOutSinkTest, EndOfQueue_FinishesWhenAllPlayedThenClockGoesOnWithWallClock) {
  queue.Push(Marker(kSecond));
  PushStereo(4410);
  PushStereo(4410);
  queue.Stop();
  sink.Start(stereo, queue);
  ASSERT_TRUE(WaitUntil([&] { return WrittenCount() == 2; }));
  SetPosition(8820);
  for (int i = 0; i < 30; ++i) KivThreadSleep(1);
  EXPECT_FALSE(sink.IsFinished());
  PlayAll();
  ASSERT_TRUE(WaitUntil([&] { return sink.IsFinished() && !Calls().empty() && Calls().back() == "close"; }));
  EXPECT_EQ(sink.GetMediaTime(), kSecond + 200 * kMs);
  vell::AdvanceManualClockNs(300 * kMs);
  EXPECT_EQ(sink.GetMediaTime(), kSecond + 500 * kMs);
  ExpectClockHeldWhilePaused(sink, kSecond + 500 * kMs, kSecond);

  // A Start after the thread ended starts a new one, not finished.
  queue.Flush();
  queue.Push(Marker(0));
  PushStereo(100);
  sink.Start(stereo, queue);
  EXPECT_FALSE(sink.IsFinished());
  ASSERT_TRUE(WaitUntil([&] { return WrittenCount() == 3; }));
}

// No memory for the playback thread, at the first Start and at a Start
// after a Stop: the sink tries again at a later reading of its clock and
// then plays everything from the marker.
TEST_F(WaveOutSinkTest, Start_ThreadRefusedIsStartedAtALaterReadingAndPlaysEverything) {
  size_t expected = 0;
  for (MediaTime marker : {kSecond, 3 * kSecond}) {
    SCOPED_TRACE(marker);
    if (marker != kSecond) {
      sink.Stop();
      queue.Flush();
    }
    queue.Push(Marker(marker));
    PushStereo(4410);
    queue.Stop();
    vell::FailAllocationsWithTag("KivThread::params");
    sink.Start(stereo, queue);
    for (int i = 0; i < 30; ++i) KivThreadSleep(1);
    EXPECT_EQ(WrittenCount(), expected);
    vell::ClearAllocationFailures();
    ++expected;
    ASSERT_TRUE(WaitUntil([&] {
      sink.GetMediaTime();
      return WrittenCount() == expected;
    }));
    SetPosition(4410);
    PlayAll();
    ASSERT_TRUE(WaitUntil([&] { return sink.IsFinished(); }));
    EXPECT_EQ(sink.GetMediaTime(), marker + 100 * kMs);
  }
}

TEST_F(WaveOutSinkTest, Start_AfterStopStartsANewThread) {
  ASSERT_TRUE(StartUntilFirstWrite(100));
  sink.Stop();
  EXPECT_EQ(Calls().back(), "close");
  PushStereo(100);
  sink.Start(stereo, queue);
  EXPECT_FALSE(sink.IsFinished());
  EXPECT_TRUE(WaitUntil([&] { return WrittenCount() == 2; }));
}

// A seek while paused: every header waits on the paused device. The flush
// closes the device at once instead of letting the old buffers play after
// resuming, and the clock stands at the marker's time.
TEST_F(WaveOutSinkTest, Seek_WhilePausedWithEveryHeaderWaitingClosesTheDeviceAtOnce) {
  queue.Push(Marker(0));
  for (int i = 0; i < 11; ++i) PushStereo(100);
  sink.Start(stereo, queue);
  ASSERT_TRUE(WaitUntil([&] { return WrittenCount() == 10 && queue.Count() == 0; }));
  sink.Pause();
  queue.Flush();
  queue.Push(Marker(20 * kSecond));
  PushStereo(100);
  ASSERT_TRUE(WaitUntil([&] { return WrittenCount() == 11; }));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open", "pause", "reset", "close", "open", "pause"}));
  EXPECT_EQ(sink.GetMediaTime(), 20 * kSecond);
  sink.Resume();
}

// A device that cannot be opened: one log line, and the sink goes on as a
// clock from the marker, taking frames at real-time pace and finishing once
// the pushed audio's duration has passed.
TEST_F(WaveOutSinkTest, OpenFails_LogsOnceAndGoesOnAsARealTimeClock) {
  wave.openResult = MMSYSERR_NODRIVER;
  queue.Push(Marker(kSecond));
  for (int i = 0; i < 3; ++i) PushStereo(4410);  // 300 ms
  queue.Stop();
  sink.Start(stereo, queue);
  ASSERT_TRUE(WaitUntil([&] { return queue.Count() == 0; }));
  EXPECT_EQ(sink.GetMediaTime(), kSecond);
  vell::AdvanceManualClockNs(50 * kMs);
  EXPECT_EQ(sink.GetMediaTime(), kSecond + 50 * kMs);
  ExpectClockHeldWhilePaused(sink, kSecond + 50 * kMs, kSecond);
  for (int i = 0; i < 30; ++i) KivThreadSleep(1);
  EXPECT_FALSE(sink.IsFinished());
  vell::AdvanceManualClockNs(250 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return sink.IsFinished(); }));
  vell::AdvanceManualClockNs(kSecond);
  EXPECT_EQ(sink.GetMediaTime(), 2300 * kMs);  // goes on past the end
  std::vector<std::string> log = TakeLogTexts();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind(kLogNoDevice, 0), 0u) << log[0];
}

TEST_F(WaveOutSinkTest, WriteFails_MidPlayGoesOnAsAClockFromTheNextSample) {
  wave.writesBeforeFailure = 2;
  queue.Push(Marker(kSecond));
  for (int i = 0; i < 2; ++i) PushStereo(4410);
  sink.Start(stereo, queue);
  ASSERT_TRUE(WaitUntil([&] { return WrittenCount() == 2; }));
  SetPosition(1000);  // heard when the third write fails
  for (int i = 0; i < 2; ++i) PushStereo(4410);
  queue.Stop();
  ASSERT_TRUE(WaitUntil([&] { return Calls().size() >= 3 && Calls().back() == "close"; }));
  // On from what was heard; the 7,820 written samples never heard are timed
  // before the third frame, which comes at its own time (1.2 s).
  MediaTime heard = kSecond + 1000 * kSecond / 44100 / 1000 * 1000;
  EXPECT_NEAR(double(sink.GetMediaTime()), double(heard), 1000.0);
  vell::AdvanceManualClockNs(300 * kMs);
  for (int i = 0; i < 30; ++i) KivThreadSleep(1);
  EXPECT_FALSE(sink.IsFinished());
  vell::AdvanceManualClockNs(80 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return sink.IsFinished(); }));
  EXPECT_EQ(TakeLogTexts().size(), 1u);
}

TEST_F(WaveOutSinkTest, ZeroHertzTrack_NeverDividesAndEndsWithItsQueue) {
  AudioMetadata zero = Format(2, 0);
  queue.Push(Marker(0));
  PushStereo(100);
  queue.Stop();
  sink.Start(zero, queue);
  EXPECT_TRUE(WaitUntil([&] { return sink.IsFinished(); }));
  EXPECT_EQ(sink.GetMediaTime(), 0u);
}

}  // namespace

namespace {

// Paused after all its audio was written, then resumed and sought: a long
// pause is not a device that stopped (the rule that ends the wait for a
// counter standing still for half a second of real time), the seek's flush
// ends the wait for the old audio at once, and the thread plays the new
// audio after it. The half-second wait below is that rule's own time.
TEST_F(WaveOutSinkTest, PausedAfterTheLastFrame_ThenResumedAndSought_PlaysTheNewAudio) {
  queue.Push(Marker(0));
  for (int i = 0; i < 3; ++i) PushStereo(1024);
  queue.Stop();
  sink.Start(stereo, queue);
  ASSERT_TRUE(WaitUntil([&] { return WrittenCount() == 3; }));
  PlayAll();  // copied by the device, not yet heard
  SetPosition(1000);
  sink.Pause();
  KivThreadSleep(700);
  EXPECT_FALSE(sink.IsFinished()) << "a pause ended the wait for the last audio";
  sink.Resume();
  queue.Flush();
  EXPECT_FALSE(sink.IsFinished());
  queue.Push(Marker(kSecond));
  PushStereo(1024);
  queue.Stop();
  ASSERT_TRUE(WaitUntil([&] { return WrittenCount() == 4; })) << "the audio after the seek was never written";
  EXPECT_EQ(sink.GetMediaTime(), kSecond);
  EXPECT_FALSE(sink.IsFinished());
  PlayAll();
  SetPosition(1024);
  ASSERT_TRUE(WaitUntil([&] { return sink.IsFinished(); }));
}

// The counter moves in steps; between them the clock follows the host
// clock, never past the counter by more than the bound nor past what was
// written, and never back.
TEST_F(WaveOutSinkTest, MediaTime_BetweenCounterStepsFollowsTheHostClockWithinTheirBounds) {
  AudioMetadata stereo48 = Format(2, 48000);
  queue.Push(Marker(0));
  for (int i = 0; i < 10; ++i) PushStereo(4800);  // 1 s
  sink.Start(stereo48, queue);
  ASSERT_TRUE(WaitUntil([&] { return WrittenCount() == 10; }));
  const MediaTime tick = kSecond / 60;
  MediaTime last = sink.GetMediaTime();
  DWORD counter = 0;
  for (int frame = 1; frame <= 40; ++frame) {
    vell::AdvanceManualClockNs(tick);
    counter = DWORD(uint64_t(frame) * tick / (5 * kMs) * 240);  // 5 ms steps
    SetPosition(counter);
    MediaTime t = sink.GetMediaTime();
    MediaTime device = MediaTime(counter) * 1000000 / 48000 * 1000;
    ExpectSmoothReading(t, last, device, tick, frame > 2, frame);
    last = t;
  }
  vell::AdvanceManualClockNs(kSecond);  // the counter stands still
  EXPECT_EQ(sink.GetMediaTime(), MediaTime(counter) * 1000000 / 48000 * 1000 + SmoothClock::kAhead);
}

}  // namespace

namespace {

// Through the wave layer on a WAV device under the manual clock: after
// Pause at most one period plus the device's lead is heard, and the
// recording is the ramp with the pause's silence cut out.
TEST(WaveOutSinkOnTheLayer, Pause_IsSilentWithinTheDeviceLatencyAndLosesNothing) {
  vell::UseManualClock();
  const std::string path = std::string(::testing::TempDir()) + "vp-wave-pause-" + std::to_string(getpid()) + ".wav";
  std::string error;
  ASSERT_TRUE(waveout::OpenDevice("wavf:" + path, &error)) << error;
  const int32_t total = 48000;
  {
    WaveOutAudioSink sink;
    PcmQueue input(30);
    PushNeverSilentStream(input, total);
    AudioMetadata stereo48 = Format(2, 48000);
    sink.Start(stereo48, input);
    ASSERT_TRUE(WaitUntil([] { return waveout::OpenStreamsForTesting() == 1; }));
    auto frame = [&] {
      vell::AdvanceManualClockNs(10 * kMs);
      uint64_t played = waveout::DevicePlayedFrames();
      // Until the device holds its lead again, or has nothing to play (the
      // sink closed its stream at the end).
      ASSERT_TRUE(WaitUntil([&] {
        return waveout::OpenStreamsForTesting() == 0 || waveout::DeviceMixedFramesForTesting() >= played + kDeviceHeldFrames;
      }));
    };
    const uint64_t pausedAt = PlayPauseAndResume(sink, frame, waveout::DevicePlayedFrames);
    waveout::CloseDevice();
    ExpectPausedRecording(TakeFloatWav(path), pausedAt, total, "Pause");
  }
  vell::UseRealClock();
}

// Through the wave layer on a WAV device under the manual clock, read every
// 3 ms (across the layer's 5 ms periods): the clock stands while the device
// plays out its lead after the stream opens and after a resume, and then
// follows what was heard, never ahead of it and behind it by at most a
// period.
TEST(WaveOutSinkOnTheLayer, MediaTime_FollowsWhatWasHeard) {
  vell::UseManualClock();
  const std::string path = std::string(::testing::TempDir()) + "vp-wave-heard-" + std::to_string(getpid()) + ".wav";
  std::string error;
  ASSERT_TRUE(waveout::OpenDevice("wavf:" + path, &error)) << error;
  std::vector<ClockReading> readings;
  {
    WaveOutAudioSink sink;
    PcmQueue input(30);
    PushNeverSilentStream(input, 48000);
    AudioMetadata stereo48 = Format(2, 48000);
    sink.Start(stereo48, input);
    ASSERT_TRUE(WaitUntil([] { return waveout::OpenStreamsForTesting() == 1; }));
    auto frame = [&](bool read) {
      vell::AdvanceManualClockNs(3 * kMs);
      ASSERT_TRUE(WaitForDeviceLead(waveout::DevicePlayedFrames(), waveout::DeviceMixedFramesForTesting));
      if (read) readings.push_back({waveout::DevicePlayedFrames(), sink.GetMediaTime()});
    };
    for (int i = 0; i < 100; ++i) frame(true);
    sink.Pause();
    for (int i = 0; i < 30; ++i) frame(false);
    sink.Resume();
    for (int i = 0; i < 100; ++i) frame(true);
    sink.Stop();
    waveout::CloseDevice();
  }
  ExpectClockOnWhatWasHeard(readings, TakeFloatWav(path), 5 * kMs);
  vell::UseRealClock();
}

}  // namespace
