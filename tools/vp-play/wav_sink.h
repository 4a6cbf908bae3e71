// The example host's audio sink: takes PCM frames at real-time pace, as a
// sound device would, and writes them to a 16-bit PCM WAV file. Its media
// time is the last start marker's time plus the samples played since, at the
// stream's rate, where "played" advances with wall time while not paused and
// never runs ahead of what was written (a shortfall counts as a gap).
//
// Threads: the IAudioSink calls come from the script thread; the sink's own
// thread pops the PCM queue. Fields shared between them are under m_mutex.
#pragma once

#include <atomic>
#include <cstdio>

#include "runtime/kiv_mutex.h"
#include "runtime/kiv_thread.h"
#include "videoplayer/core/interfaces.h"
#include "videoplayer/core/pausable_stopwatch.h"

class WavSink : public IAudioSink {
 public:
  explicit WavSink(const char* path);
  ~WavSink() override;

  bool IsOpen() const { return m_file != nullptr; }

  void Start(const AudioMetadata& metadata, PcmQueue& queue) override;
  void Stop() override;
  void Pause() override;
  void Resume() override;
  MediaTime GetMediaTime() override;
  bool IsFinished() override;

  uint64_t SamplesWritten();
  uint32_t Gaps();

 private:
  void PlaybackThread();
  void Write(const PcmFrame& frame);
  void FinishFile();
  // Called with m_mutex held.
  MediaTime PlayedNs();

  FILE* m_file;
  KivThread m_thread;
  std::atomic<bool> m_stop{false};            // set by Stop before waking the thread
  PcmQueue* m_queue = nullptr;                // set before the thread starts
  KivMutex m_mutex{"WavSink", "m_mutex"};
  PausableStopwatch m_clock;                  // guarded by m_mutex; wall time played
  int32_t m_pauses = 0;                       // guarded by m_mutex
  MediaTime m_base = 0;                       // guarded by m_mutex; last start marker's time
  MediaTime m_clockAtBase = 0;                // guarded by m_mutex
  uint64_t m_samplesSinceBase = 0;            // guarded by m_mutex
  uint64_t m_samplesTotal = 0;                // guarded by m_mutex
  uint32_t m_gaps = 0;                        // guarded by m_mutex
  bool m_ended = false;                       // guarded by m_mutex; the queue reported its end
  uint32_t m_rate = 0;                        // set before the thread starts
  uint32_t m_channels = 0;                    // set before the thread starts; the file's layout
};
