// An audio sink double: counts Start, Stop, Pause and Resume, and reports a
// media time and a finished flag that the test sets. Optionally it plays: a
// thread started by Start takes every PCM frame as soon as it arrives, until
// the queue ends. The controller calls it on the script thread (and Stop on
// the destroying thread); the test owns it and must keep it alive until the
// controller is gone.
#pragma once

#include <atomic>

#include "runtime/kiv_thread.h"
#include "videoplayer/core/interfaces.h"

namespace doubles {

class DoubleSink : public IAudioSink {
 public:
  explicit DoubleSink(bool playsOnStart = false) : m_playsOnStart(playsOnStart) {}
  ~DoubleSink() override;

  void Start(const AudioMetadata& metadata, PcmQueue& queue) override;
  void Stop() override;
  void Pause() override { m_pauses++; }
  void Resume() override { m_resumes++; }
  MediaTime GetMediaTime() override { return m_mediaTime; }
  bool IsFinished() override { return m_finished; }
  void SetRate(double rate) override { m_rate = rate; }

  void SetMediaTime(MediaTime time) { m_mediaTime = time; }
  void SetFinished(bool finished) { m_finished = finished; }

  int Pauses() const { return m_pauses; }
  int Resumes() const { return m_resumes; }
  // The pauses not yet matched: output runs only at 0.
  int PauseDepth() const { return m_pauses - m_resumes; }
  int Starts() const { return m_starts; }
  int Stops() const { return m_stops; }
  const AudioMetadata* StartedMetadata() const { return m_metadata; }
  PcmQueue* StartedQueue() const { return m_queue; }
  double Rate() const { return m_rate; }  // 0 until SetRate

 private:
  void PlaybackThread();

  const bool m_playsOnStart;
  int m_pauses = 0;
  int m_resumes = 0;
  int m_starts = 0;
  int m_stops = 0;
  MediaTime m_mediaTime = 0;
  bool m_finished = false;
  double m_rate = 0;
  const AudioMetadata* m_metadata = nullptr;
  PcmQueue* m_queue = nullptr;  // set before the playback thread starts
  KivThread m_thread;
};

}  // namespace doubles
