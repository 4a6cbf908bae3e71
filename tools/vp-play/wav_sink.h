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
  MediaTime PlayedNs() REQUIRES(m_mutex);

  FILE* m_file;
  KivThread m_thread;
  std::atomic<bool> m_stop{false};            // set by Stop before waking the thread
  PcmQueue* m_queue = nullptr;                // set before the thread starts
  KivMutex m_mutex{"WavSink", "m_mutex"};
  PausableStopwatch m_clock GUARDED_BY(m_mutex);  // wall time played
  int32_t m_pauses GUARDED_BY(m_mutex) = 0;
  MediaTime m_base GUARDED_BY(m_mutex) = 0;  // last start marker's time
  MediaTime m_clockAtBase GUARDED_BY(m_mutex) = 0;
  uint64_t m_samplesSinceBase GUARDED_BY(m_mutex) = 0;
  uint64_t m_samplesTotal GUARDED_BY(m_mutex) = 0;
  uint32_t m_gaps GUARDED_BY(m_mutex) = 0;
  bool m_ended GUARDED_BY(m_mutex) = false;  // the queue reported its end
  uint32_t m_rate = 0;                        // set before the thread starts
  uint32_t m_channels = 0;                    // set before the thread starts; the file's layout
};
