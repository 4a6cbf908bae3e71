// The wave-output sink: plays a player's decoded audio through the wave
// output (waveOut*) on the default device and takes the clock from the
// device's sample counter.
//
// Threads:
//   - script thread: construction and destruction, the IAudioSink calls;
//   - playback thread (one per Start, until the queue ends or Stop): pops the
//     PCM queue and writes each frame, unconverted, as one wave buffer; ten
//     headers rotate, each keeping its frame until the header is reused.
// m_waveOutMutex guards the device handle, the pause count, the stand-in
// clock and the end clock against the script thread; header calls of the
// playback thread run without it, since only that thread touches the
// headers and opens or closes the device.
//
// The thread never polls: it sleeps on m_wake, which the wave output's
// buffer-done callback, the queue's flushes, Stop, Start and Resume signal;
// where the time itself is awaited (the stand-in clock, the device's
// counter after the last buffer) it sleeps until the computed moment.
//
// The clock: the last start marker's time plus the device's counter (which
// the device restarts when the thread opens it at the first audio frame
// after a marker). When no device can be opened, or the device fails while
// playing, the sink logs once and goes on as a clock: it takes and releases
// frames at real-time pace from a stopwatch started where the audio stood,
// and is finished once the pushed audio's duration has passed. After the end
// of the audio the clock goes on with the wall clock. Pauses nest throughout.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "host/waveout/waveout.h"
#include "runtime/kiv_mutex.h"
#include "runtime/kiv_thread.h"
#include "videoplayer/core/interfaces.h"
#include "videoplayer/core/pausable_stopwatch.h"
#include "videoplayer/sinks/smooth_clock.h"
#include "videoplayer/sinks/time_stretch.h"

// The wave-output calls the sink makes; tests give a scripted table.
struct WaveOutApi {
  MMRESULT (*open)(HWAVEOUT*, UINT, const WAVEFORMATEX*, DWORD_PTR, DWORD_PTR, DWORD);
  MMRESULT (*prepareHeader)(HWAVEOUT, WAVEHDR*, UINT);
  MMRESULT (*unprepareHeader)(HWAVEOUT, WAVEHDR*, UINT);
  MMRESULT (*write)(HWAVEOUT, WAVEHDR*, UINT);
  MMRESULT (*getPosition)(HWAVEOUT, MMTIME*, UINT);
  MMRESULT (*pause)(HWAVEOUT);
  MMRESULT (*restart)(HWAVEOUT);
  MMRESULT (*reset)(HWAVEOUT);
  MMRESULT (*close)(HWAVEOUT);
};

// The host's wave output.
const WaveOutApi& SystemWaveOut();

class WaveOutAudioSink : public IAudioSink {
 public:
  static constexpr uint32_t kHeaderCount = 10;

  explicit WaveOutAudioSink(const WaveOutApi& api = SystemWaveOut());
  // Stops as Stop does; the thread has closed the device before it ends.
  virtual ~WaveOutAudioSink();
  WaveOutAudioSink(const WaveOutAudioSink&) = delete;
  WaveOutAudioSink& operator=(const WaveOutAudioSink&) = delete;

  void Start(const AudioMetadata& metadata, PcmQueue& queue) override;
  void Stop() override;
  void Pause() override;
  void Resume() override;
  // The device's own counter since the base, through the stretch's map;
  // false in the stand-in clock.
  bool GetPlayedTime(MediaTime* played) override;
  MediaTime GetMediaTime() override;
  bool IsFinished() override;
  // The stretch runs on each frame in the device's format; the stand-in
  // and end clocks run at the rate.
  void SetRate(double rate) override;

 private:
  void PlaybackThread();
  static void OnBufferDone(HWAVEOUT handle, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);
  // Playback thread helpers.
  bool PlayFrame(PcmQueue::Handle frame, uint64_t flushes);
  bool Stretch(const PcmFrame& frame, WAVEHDR* header);
  void PointAtStretched(const float* samples, uint32_t frames, int32_t channels, WAVEHDR* header);
  void WriteStretchTail(uint64_t flushes);
  bool OpenDevice();
  bool WaitForHeader(WAVEHDR& header, uint64_t flushes);
  void Rebase(MediaTime timestamp);
  void CloseDevice(bool keepPosition);
  void CloseDeviceLocked(bool keepPosition) REQUIRES(m_waveOutMutex);
  void ForgetHeaders();
  void ReleaseHeld();
  bool WaitUntilPlayed(uint64_t flushes);
  void WaitForReopen(PcmQueue* queue, uint64_t flushes);
  void EnterClockMode(MediaTime at, MMRESULT error, uint64_t pending);
  void PaceClockMode(const PcmFrame& frame, uint64_t flushes);
  MediaTime PlayedLocked() REQUIRES(m_waveOutMutex);
  uint64_t PlayedSamplesLocked() REQUIRES(m_waveOutMutex);
  // The playback thread's reads of what it alone changes, under the mutex.
  HWAVEOUT Device() EXCLUDES(m_waveOutMutex) { KivLock lock(m_waveOutMutex); return m_waveOut; }
  bool InClockMode() EXCLUDES(m_waveOutMutex) { KivLock lock(m_waveOutMutex); return m_clockMode; }
  uint32_t Rate() const;

  const WaveOutApi& m_api;
  HWAVEOUT m_waveOut GUARDED_BY(m_waveOutMutex) = nullptr;  // only the playback thread changes it
  WAVEHDR m_headers[kHeaderCount] = {};   // playback thread
  std::atomic<const AudioMetadata*> m_metadata{nullptr};  // script thread writes; the thread reads per pass
  std::atomic<PcmQueue*> m_queue{nullptr};                // script thread writes; the thread reads per pass
  int32_t m_pauseCount GUARDED_BY(m_waveOutMutex) = 0;
  std::atomic<bool> m_finished{false};
  std::atomic<uint64_t> m_finishedFlushes{0};  // the queue's flush count m_finished is for
  std::atomic<bool> m_stop{false};
  KivThread m_thread;                     // script thread only (Start, Stop, GetMediaTime, destruction)
  // The playback thread sleeps on it; signalled by Stop, Start, Resume, the
  // queue's flushes and the wave output's WOM_DONE, so that it waits for
  // what it waits for instead of looking every few milliseconds.
  KivSemaphore m_wake;
  std::atomic<bool> m_threadEnded{false}; // the thread sets it last
  KivMutex m_waveOutMutex{"WaveOutAudioSink", "m_waveOutMutex"};
  std::atomic<MediaTime> m_positionOffset{0};
  std::atomic<MediaTime> m_baseTime{0};

  // Playback thread only.
  PcmQueue::Handle m_held[kHeaderCount];
  uint32_t m_index = 0;
  // Since the last marker, to the device or the stand-in clock; the
  // playback thread writes, GetMediaTime reads it as the clock's bound.
  std::atomic<uint64_t> m_samplesWritten{0};
  uint32_t m_deviceRate GUARDED_BY(m_waveOutMutex) = 0;  // the open device's rate
  MMRESULT m_lastError = 0;       // of the last open

  // The stand-in clock.
  bool m_clockMode GUARDED_BY(m_waveOutMutex) = false;
  MediaTime m_clockBase GUARDED_BY(m_waveOutMutex) = 0;      // media time where the stopwatch started
  uint64_t m_clockSamples GUARDED_BY(m_waveOutMutex) = 0;    // samples taken since then
  PausableStopwatch m_clock GUARDED_BY(m_waveOutMutex);      // takes every Pause and Resume
  PausableStopwatch m_endClock GUARDED_BY(m_waveOutMutex);   // takes every Pause and Resume; read while m_endRunning
  bool m_endRunning GUARDED_BY(m_waveOutMutex) = false;      // the audio has ended and the device is closed
  SmoothClock m_smooth GUARDED_BY(m_waveOutMutex);           // the device's counter between its steps
  bool m_loggedFailure = false;   // playback thread; once per sink

  // Speed: the playback thread stretches each frame into the buffer of the
  // header that plays it; GetMediaTime reads the map.
  TimeStretch m_stretch;
  std::vector<float> m_stretchIn;                 // playback thread
  std::vector<int16_t> m_stretched[kHeaderCount];  // playback thread; header i's samples at a rate other than 1
};
