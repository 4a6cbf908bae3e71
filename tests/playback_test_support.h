// Shared by the whole-pipeline tests: a controller owned over a file in
// memory, a sink that plays at the pace of the host's manual clock, and the
// engine-frame loop that lets the worker threads fill what the next Update
// needs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kiv_memory.h"
#include "runtime/kiv_mutex.h"
#include "runtime/kiv_thread.h"
#include "vell/clock.h"
#include "vell/log.h"
#include "vell/memory.h"
#include "videoplayer/controller/video_controller.h"
#include "videoplayer/core/queue_waits.h"
#include "tests/support/fixtures.h"
#include "tests/support/memory_doubles.h"

namespace playbacktest {

// The fixture of the whole-pipeline tests: the manual clock, a quiet log,
// and every tracked byte back where it was at the end.
class ManualClockPlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vell::SetLogEcho(false);
    vell::UseManualClock();
    m_liveBefore = vell::GetTotalLiveBytes();
  }
  void TearDown() override {
    vell::UseRealClock();
    vell::SetLogEcho(true);
    EXPECT_EQ(m_liveBefore, vell::GetTotalLiveBytes()) << vell::MemoryReport();
  }

 private:
  uint64_t m_liveBefore = 0;
};

constexpr MediaTime kTick = 10 * kNanosecondsPerMillisecond;
constexpr MediaTime kLead = 200 * kNanosecondsPerMillisecond;

// A controller over a file held in memory, as the module would make it.
// Owned: the controller goes before the stream and the bytes, also when a
// failed assertion leaves the test early. The sink, when there is one, must
// outlive it (declare it first).
class PlayerUnderTest {
 public:
  PlayerUnderTest(std::vector<uint8_t> bytes, IAudioSink* sink, bool looped)
      : m_bytes(std::move(bytes)),
        m_stream(m_bytes.data(), m_bytes.data() + m_bytes.size()),
        m_controller(KivNew<VideoController>("VideoPlayer.m_video", "test", __LINE__, sink, m_stream,
                                             0, looped)) {}
  ~PlayerUnderTest() { KivDelete(m_controller); }
  PlayerUnderTest(const PlayerUnderTest&) = delete;
  PlayerUnderTest& operator=(const PlayerUnderTest&) = delete;

  VideoController* Get() const { return m_controller; }

 private:
  std::vector<uint8_t> m_bytes;
  TestMemoryStream m_stream;
  VideoController* m_controller;
};

// Plays like a device whose clock is the host's manual clock: it keeps at
// most kLead of audio taken ahead of what has been "heard". Its thread and
// lock are the standard library's, so that the allocation failure switch
// fails the module's threads, never the test device's; it counts as a worker
// all the same (KivWorkersIdleForTesting), as a device's thread would.
class ClockedSink : public IAudioSink {
 public:
  ~ClockedSink() override { Stop(); }

  void Start(const AudioMetadata& metadata, PcmQueue& queue) override {
    Stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rate = metadata.sampleRate;
    m_queue = &queue;
    m_ended = false;
    m_stop = false;
    m_started = true;
    KivWorkerStartedForTesting();
    m_thread = std::thread(&ClockedSink::Run, this);
  }
  // The queue outlives the thread: the controller stops its sink first.
  void Stop() override {
    if (!m_thread.joinable()) return;
    m_stop = true;
    m_changed.Signal();
    m_queue->Wake();
    m_thread.join();
  }
  void Pause() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pauses++;
  }
  void Resume() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pauses--;
  }
  // Called once per engine frame by the test, after the clock moved.
  void Advance(MediaTime step) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_started && m_pauses == 0) m_heard = std::min(m_heard + step, m_received);
    if (m_holdingMarker && --m_markerHold <= 0) m_holdingMarker = false;
    m_changed.Signal();
  }
  MediaTime GetMediaTime() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_base + m_heard;
  }
  bool GetPlayedTime(MediaTime* played) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started) return false;
    *played = m_heard;
    return true;
  }
  bool IsFinished() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended && m_heard >= m_received;
  }
  // True when the sink holds its full lead or has reached the end, or sits
  // on a start marker it was told to hold.
  bool Ready() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_started || m_ended || m_holdingMarker || m_received >= m_heard + kLead;
  }
  // The next start marker stays in the queue for `advances` engine frames,
  // as it does for a real sink that rebases only on a later frame, or whose
  // thread is slow to run: until then GetMediaTime keeps its time from
  // before the seek.
  void HoldNextStartMarker(int advances) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_markerHold = advances;
  }
  std::vector<MediaTime> Markers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_markers;
  }
  // Every audio frame taken since the last start marker: its timestamp and
  // its samples, in order.
  std::vector<std::pair<MediaTime, int32_t>> Taken() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taken;
  }
  // What has been "heard" since the last start marker, in samples at the
  // stream's rate.
  uint64_t HeardSamples() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heard * m_rate / kNanosecondsPerSecond;
  }
  int Pauses() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pauses;
  }

 private:
  // Waits, never polls, so that a settled pipeline is one whose threads all
  // wait (KivWorkersIdleForTesting): for the next engine frame while it
  // holds its lead or a start marker, in the queue while it is empty or
  // ended.
  void Run() {
    vell::CountSleepsOfThisThread();
    RunUntilStopped();
    KivWorkerEndedForTesting();
  }
  void RunUntilStopped() {
    while (!m_stop) {
      if (!WantsMore() || HoldsMarker()) {
        m_changed.Wait();  // Advance, Stop
        continue;
      }
      if (m_queue->Count() == 0 && !m_queue->IsStopped()) {
        WaitWhileEmpty(*m_queue);
        continue;
      }
      PcmQueue::Handle frame = m_queue->Pop();
      Take(frame.Get());
      if (!frame) WaitWhileEnded(*m_queue);  // a seek may reopen the queue
    }
  }

  // True while a start marker at the front of the queue is to be held.
  bool HoldsMarker() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_markerHold <= 0) return false;
    PcmFrame* front = m_queue->Peek(0);  // this thread is the consumer
    m_holdingMarker = front && front->IsStartMarker();
    return m_holdingMarker;
  }

  bool WantsMore() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received < m_heard + kLead;
  }

  // Null is the end of the queue.
  void Take(const PcmFrame* frame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = frame == nullptr;
    if (!frame) return;
    if (frame->IsStartMarker()) {
      m_base = frame->timestamp;
      m_heard = m_received = 0;
      m_receivedSamples = 0;
      m_taken.clear();
      m_markers.push_back(frame->timestamp);
    } else if (m_rate) {
      // From the samples in all, so that no rounding adds up over a long run.
      m_receivedSamples += uint64_t(frame->samples);
      m_received = m_receivedSamples * kNanosecondsPerSecond / m_rate;
      m_taken.emplace_back(frame->timestamp, frame->samples);
    }
  }

  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  KivSemaphore m_changed;  // an engine frame went by, or Stop
  std::mutex m_mutex;
  PcmQueue* m_queue = nullptr;  // guarded by m_mutex until the thread starts
  uint32_t m_rate = 0;
  int m_pauses = 0;
  int m_markerHold = 0;          // engine frames left to hold the next start marker
  bool m_holdingMarker = false;  // a held start marker is at the front now
  bool m_started = false;
  bool m_ended = false;
  MediaTime m_base = 0, m_heard = 0, m_received = 0;
  uint64_t m_receivedSamples = 0;
  std::vector<MediaTime> m_markers;
  std::vector<std::pair<MediaTime, int32_t>> m_taken;
};

// What the next Update waits for is there: in initial buffering everything
// the controller waits for, later the picture queue, the PCM queue and the
// sink's lead. The audio counts after initial buffering too: rebuffering
// waits for it, and a loop of engine frames that outran the Vorbis decoder
// on a busy machine would leave the controller rebuffering. A decoder that
// reported an error is waited for by no one.
// The PCM queue holds all the decoder will deliver before the sink takes
// more: it is stopped, or at its bound, or its decoder sleeps until the
// refill mark. IsFull alone also reads true from the moment a pop at that
// mark wakes the decoder until the decoder has run: the queue may hold less
// than the controller calls low then, and the next Update rebuffers while a
// loaded machine has not run the decoder yet.
inline bool PcmFilled(PcmQueue& pcm) {
  return pcm.IsFull() && (pcm.IsStopped() || pcm.Count() >= pcm.Limit() || pcm.WaitersForTesting() > 0);
}

inline bool PipelineFilled(VideoController& c, ClockedSink* sink) {
  if (!c.GetParser()) return true;
  IVideoDecoder* v = c.GetVideoDecoder();
  IAudioDecoder* a = c.GetAudioDecoder();
  if (v && v->GetError() != 0) v = nullptr;
  if (a && a->GetError() != 0) a = nullptr;
  const bool decoded = (!v || v->GetFrameQueue()->IsFull()) && (!a || PcmFilled(*a->GetFrameQueue()));
  switch (c.GetState()) {
    case PARSING_METADATA:
      return c.GetParser()->IsMetadataReady() || c.GetParser()->GetError() != 0;
    case INITIAL_BUFFERING: {
      EncodedFrameQueue* audio = c.GetParser()->GetAudioQueue();
      EncodedFrameQueue* video = c.GetParser()->GetVideoQueue();
      return decoded && ((audio && audio->IsFull()) || (video && video->IsFull()) || (!audio && !video));
    }
    case DONE:
      return true;
    default:
      // A sink whose decoder gave up gets no more audio to fill its lead.
      return decoded && (!sink || !a || sink->Ready());
  }
}

struct Shown {
  std::vector<MediaTime> timestamps;
  uint32_t width = 0, height = 0;
  bool opaqueEverywhere = true;
};

}  // namespace playbacktest
