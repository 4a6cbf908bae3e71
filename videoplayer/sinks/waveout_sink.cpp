#include "videoplayer/sinks/waveout_sink.h"

#include <algorithm>
#include <cmath>

#include "videoplayer/core/log_channel.h"
#include "videoplayer/sinks/next_frame.h"
#include "videoplayer/sinks/channel_mix.h"

namespace {

// In stand-in clock mode frames are taken this far ahead of the clock, as a
// device buffer would take them, so that the decoder is not held back.
constexpr MediaTime kClockLead = 200 * kNanosecondsPerMillisecond;

// A counter that stands still this long after the last buffer was copied
// has stopped: far longer than a device's own buffer, short enough that the
// end is not held up noticeably.
constexpr MediaTime kStillCounter = 500 * kNanosecondsPerMillisecond;

// Where time itself is what the thread waits for (the stand-in clock, the
// device's counter after the last buffer), it sleeps until the moment it
// computes, but never longer than this: the host clock may be a test's
// manual one, which moves without telling anyone. Only those two phases
// wake on time: the drain at the end of the audio (about a device latency)
// and the stand-in clock of a sink without a device.
constexpr uint32_t kLookAgainMs = 10;

uint32_t WaitMs(MediaTime remaining) {
  return uint32_t(std::min<MediaTime>(remaining / kNanosecondsPerMillisecond + 1, kLookAgainMs));
}

constexpr const char kLogNoDevice[] =
    "WaveOutAudioSink: the wave output device cannot be opened or has failed (error %u); playing on without sound";


MediaTime DurationOf(uint64_t samples, uint32_t rate) {
  return rate ? samples * kNanosecondsPerSecond / rate : 0;
}

}  // namespace

const WaveOutApi& SystemWaveOut() {
  static const WaveOutApi api = {waveOutOpen,        waveOutPrepareHeader, waveOutUnprepareHeader,
                                 waveOutWrite,       waveOutGetPosition,   waveOutPause,
                                 waveOutRestart,     waveOutReset,         waveOutClose};
  return api;
}

WaveOutAudioSink::WaveOutAudioSink(const WaveOutApi& api) : m_api(api) {}

WaveOutAudioSink::~WaveOutAudioSink() { Stop(); }

// A thread that is still running keeps running and reads the new queue on
// its next pass; one that ended at the end of its queue is joined and a new
// one started.
//
// A thread reads one queue for its whole run: a different queue stops it
// first (the thread registers with its queue to be woken by its flushes).
void WaveOutAudioSink::Start(const AudioMetadata& metadata, PcmQueue& queue) {
  if (m_thread.Joinable() && m_queue.load() != &queue) Stop();
  m_metadata = &metadata;
  m_queue = &queue;
  if (m_thread.Joinable() && m_threadEnded.load()) m_thread.Join();
  if (m_thread.Joinable()) {
    m_wake.Signal();
    return;
  }
  m_stop = false;
  m_finished = false;
  m_threadEnded = false;
  {
    KivLock lock(m_waveOutMutex);
    m_endRunning = false;
  }
  m_thread = KivThread(&WaveOutAudioSink::PlaybackThread, this);
}

// Every wait of the thread ends at m_stop and the signal, so the join waits
// for its current step only.
void WaveOutAudioSink::Stop() {
  if (m_thread.Joinable()) {
    m_stop = true;
    m_wake.Signal();
    if (PcmQueue* queue = m_queue.load()) queue->Wake();  // a thread waiting for its next frame
    m_thread.Join();
  }
  m_queue = nullptr;
  m_metadata = nullptr;
}

void WaveOutAudioSink::Pause() {
  KivLock lock(m_waveOutMutex);
  if (m_waveOut && m_pauseCount == 0) m_api.pause(m_waveOut);
  m_pauseCount++;
  m_clock.Pause();
  m_endClock.Pause();
  m_smooth.Pause();
}

void WaveOutAudioSink::SetRate(double rate) {
  m_stretch.SetRate(rate);
  KivLock lock(m_waveOutMutex);
  m_clock.SetRate(m_stretch.GetRate());
  m_endClock.SetRate(m_stretch.GetRate());
}

void WaveOutAudioSink::Resume() {
  KivLock lock(m_waveOutMutex);
  m_pauseCount--;
  if (m_waveOut && m_pauseCount == 0) m_api.restart(m_waveOut);
  m_clock.Resume();
  m_endClock.Resume();
  m_smooth.Resume();
  m_wake.Signal();  // a thread timing the stand-in clock or the counter looks again
}

uint64_t WaveOutAudioSink::PlayedSamplesLocked() {
  MMTIME time = {};
  time.wType = TIME_SAMPLES;
  if (m_api.getPosition(m_waveOut, &time, sizeof time) != MMSYSERR_NOERROR) return 0;
  return time.u.sample;
}

MediaTime WaveOutAudioSink::PlayedLocked() {
  if (!m_deviceRate) return 0;
  return PlayedSamplesLocked() * 1000000 / m_deviceRate * 1000;
}

MediaTime WaveOutAudioSink::GetMediaTime() {
  // A thread that could not start (no memory for it) is tried again at
  // every reading: until it runs, nothing drains the queue and the clock
  // stands at its base, so giving up would freeze the player.
  if (m_queue.load() && !m_thread.Joinable()) m_thread = KivThread(&WaveOutAudioSink::PlaybackThread, this);
  KivLock lock(m_waveOutMutex);
  if (m_clockMode) return m_clockBase + m_clock.GetElapsed();
  if (m_waveOut) {
    return m_baseTime.load() +
           m_stretch.MediaAt(m_smooth.Read(PlayedLocked(), DurationOf(m_samplesWritten.load(), m_deviceRate)));
  }
  return m_baseTime.load() + m_stretch.MediaAt(m_positionOffset.load()) +
         (m_endRunning ? m_endClock.GetElapsed() : 0);
}

bool WaveOutAudioSink::GetPlayedTime(MediaTime* played) {
  KivLock lock(m_waveOutMutex);
  if (m_clockMode) return false;
  *played = m_stretch.MediaAt(m_waveOut ? PlayedLocked() : m_positionOffset.load());
  return true;
}

// Finished only for the queue's flush count it finished at: the flush of a
// seek makes it unfinished at once, before the thread has seen the flush.
bool WaveOutAudioSink::IsFinished() {
  PcmQueue* queue = m_queue.load();
  return m_finished.load() && (!queue || queue->Flushes() == m_finishedFlushes.load());
}

uint32_t WaveOutAudioSink::Rate() const {
  const AudioMetadata* metadata = m_metadata.load();
  return metadata ? metadata->sampleRate : 0;
}

// After the end of the queue the thread stays, waiting for the flush of a
// seek to reopen the queue, so that a Start after the seek never meets a
// thread that is just ending.
void WaveOutAudioSink::PlaybackThread() {
  // The queue outlives the thread (the owner stops the sink before the
  // queue goes), so it may signal the thread until the thread ends.
  PcmQueue* registered = m_queue.load();
  if (registered) registered->SignalOnFlush(&m_wake);
  while (!m_stop.load()) {
    PcmQueue* queue = m_queue.load();
    if (!queue) break;
    // Read before the pop: a flush after it marks the frame as from before a seek.
    uint64_t flushes = queue->Flushes();
    PcmQueue::Handle frame;
    NextFrame next = TakeNextFrame(*queue, m_stop, &frame);
    if (next == NextFrame::Stopped) break;
    if (next == NextFrame::Ended) {
      WriteStretchTail(flushes);
      if (!WaitUntilPlayed(flushes)) continue;  // a seek, or Stop
      m_finishedFlushes = flushes;
      m_finished = true;
      if (Device()) CloseDevice(true);
      WaitForReopen(queue, flushes);
      continue;
    }
    if (frame->samples == 0) {
      Rebase(frame->timestamp);
      continue;
    }
    if (frame->samples < 0 || frame->channels <= 0 || !frame->data) continue;
    if (!PlayFrame(std::move(frame), flushes)) break;
  }
  if (Device()) CloseDevice(true);
  ReleaseHeld();
  if (registered) registered->SignalOnFlush(nullptr);
  m_threadEnded = true;
}

// Woken by the flush (a seek), Stop, or a Start.
void WaveOutAudioSink::WaitForReopen(PcmQueue* queue, uint64_t flushes) {
  while (!m_stop.load() && m_queue.load() == queue && queue->Flushes() == flushes) m_wake.Wait();
}

// The wave output calls this with its own lock held, from its own thread or
// a caller's: it only wakes the playback thread.
void WaveOutAudioSink::OnBufferDone(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
  if (message == WOM_DONE) reinterpret_cast<WaveOutAudioSink*>(instance)->m_wake.Signal();
}

// False when the thread is to end.
bool WaveOutAudioSink::PlayFrame(PcmQueue::Handle frame, uint64_t flushes) {
  if (!InClockMode() && !Device() && !OpenDevice()) {
    EnterClockMode(m_baseTime.load() + m_stretch.MediaAt(DurationOf(m_samplesWritten, Rate())), m_lastError, 0);
  }
  if (InClockMode()) {
    PaceClockMode(*frame.Get(), flushes);
    return !m_stop.load();
  }
  WAVEHDR& header = m_headers[m_index];
  if (!WaitForHeader(header, flushes)) return !m_stop.load();
  header = WAVEHDR{};
  // The frame is this thread's until its header is done, and the device
  // plays it from where it lies.
  VorbisToWaveOrder(frame->data, frame->channels, frame->samples);
  header.lpData = reinterpret_cast<LPSTR>(frame->data);
  header.dwBufferLength = DWORD(frame->channels) * DWORD(frame->samples) * 2;
  if (!Stretch(*frame.Get(), &header)) return true;  // the stretcher is filling
  HWAVEOUT device = Device();
  if (m_api.prepareHeader(device, &header, sizeof header) != MMSYSERR_NOERROR) return true;
  MMRESULT written = m_api.write(device, &header, sizeof header);
  if (written != MMSYSERR_NOERROR) {
    // The device failed while playing: the clock goes on from what was
    // heard, and what was written but never heard is timed as if it played,
    // so that the next frame comes at its own time.
    m_api.unprepareHeader(device, &header, sizeof header);
    uint64_t heard;
    {
      KivLock lock(m_waveOutMutex);
      heard = std::min<uint64_t>(PlayedSamplesLocked(), m_samplesWritten);
    }
    // The clock first: with the device closed and no clock yet, the time
    // would read as the marker's for a moment.
    EnterClockMode(m_baseTime.load() + m_stretch.MediaAt(DurationOf(heard, Rate())), written,
                   m_samplesWritten - heard);
    CloseDevice(false);
    PaceClockMode(*frame.Get(), flushes);
    return !m_stop.load();
  }
  const uint64_t frames = header.dwBufferLength / (uint64_t(frame->channels) * 2);
  m_held[m_index] = std::move(frame);
  m_index = (m_index + 1) % kHeaderCount;
  m_samplesWritten += frames;
  return true;
}

// Points `header` at the frame stretched to the rate, in header m_index's
// own buffer; at rate 1 with no stretch since the base it stays on the
// frame's samples. False when the stretch gave nothing yet.
bool WaveOutAudioSink::Stretch(const PcmFrame& frame, WAVEHDR* header) {
  m_stretch.Configure(Rate(), frame.channels);
  if (!m_stretch.Active()) {
    m_stretch.Bypass(uint32_t(frame.samples));
    return true;
  }
  const size_t values = size_t(frame.channels) * size_t(frame.samples);
  if (m_stretchIn.size() < values) m_stretchIn.resize(values);
  for (size_t i = 0; i < values; ++i) m_stretchIn[i] = float(frame.data[i]) * (1.0f / 32768.0f);
  uint32_t frames = 0;
  const float* out = m_stretch.Process(m_stretchIn.data(), uint32_t(frame.samples), &frames);
  if (frames == 0) return false;
  PointAtStretched(out, frames, frame.channels, header);
  return true;
}

void WaveOutAudioSink::PointAtStretched(const float* samples, uint32_t frames, int32_t channels, WAVEHDR* header) {
  std::vector<int16_t>& buffer = m_stretched[m_index];
  const size_t count = size_t(frames) * size_t(channels);
  if (buffer.size() < count) buffer.resize(count);
  for (size_t i = 0; i < count; ++i) {
    buffer[i] = int16_t(std::lrint(std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f)));
  }
  header->lpData = reinterpret_cast<LPSTR>(buffer.data());
  header->dwBufferLength = DWORD(count * 2);
}

// At the end of the audio: what the stretcher still holds, as one more
// buffer, so that the end is heard and the clock reaches it.
void WaveOutAudioSink::WriteStretchTail(uint64_t flushes) {
  const AudioMetadata* metadata = m_metadata.load();
  if (!metadata || !Device() || !m_stretch.Active()) return;
  uint32_t frames = 0;
  const float* tail = m_stretch.Drain(&frames);
  if (!tail) return;
  WAVEHDR& header = m_headers[m_index];
  if (!WaitForHeader(header, flushes)) return;
  header = WAVEHDR{};
  m_held[m_index].Reset();
  PointAtStretched(tail, frames, int32_t(metadata->channels), &header);
  HWAVEOUT device = Device();
  if (m_api.prepareHeader(device, &header, sizeof header) != MMSYSERR_NOERROR) return;
  if (m_api.write(device, &header, sizeof header) != MMSYSERR_NOERROR) {
    m_api.unprepareHeader(device, &header, sizeof header);
    return;
  }
  m_index = (m_index + 1) % kHeaderCount;
  m_samplesWritten += frames;
}

bool WaveOutAudioSink::OpenDevice() {
  const AudioMetadata* metadata = m_metadata.load();
  if (!metadata) return false;
  WAVEFORMATEX format = {};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = WORD(metadata->channels);
  format.nSamplesPerSec = metadata->sampleRate;
  format.wBitsPerSample = 16;
  format.nBlockAlign = WORD(format.nChannels * 2);
  format.nAvgBytesPerSec = format.nBlockAlign * format.nSamplesPerSec;
  format.cbSize = 0;
  KivLock lock(m_waveOutMutex);
  HWAVEOUT handle = nullptr;
  m_lastError = m_api.open(&handle, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&OnBufferDone),
                           reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
  if (m_lastError != MMSYSERR_NOERROR) return false;
  m_waveOut = handle;
  m_deviceRate = metadata->sampleRate;
  m_smooth.Reset();
  if (m_pauseCount != 0) m_api.pause(m_waveOut);
  return true;
}

// Waits for the header's last buffer to have played. False when the wait
// ended without it: Stop, or a flush of the queue (a seek), which closes the
// device at once so that nothing from before the seek is heard or counted.
bool WaveOutAudioSink::WaitForHeader(WAVEHDR& header, uint64_t flushes) {
  if (!(WaveHeaderFlags(header) & WHDR_PREPARED)) return true;
  PcmQueue* queue = m_queue.load();
  HWAVEOUT device = Device();
  while (!m_stop.load()) {
    if (m_api.unprepareHeader(device, &header, sizeof header) != WAVERR_STILLPLAYING) return true;
    if (queue && queue->Flushes() != flushes) {
      CloseDevice(false);
      return false;
    }
    m_wake.Wait();  // a buffer done, a flush or Stop
  }
  return false;
}

// At a start marker. The device closes and the clock takes the marker's
// time in one step: GetMediaTime must never read the closed device on the
// old base, the time before a seek, against which the controller would
// find every picture after the seek overdue.
void WaveOutAudioSink::Rebase(MediaTime timestamp) {
  bool wasOpen = false;
  {
    KivLock lock(m_waveOutMutex);
    wasOpen = m_waveOut != nullptr;
    if (wasOpen) CloseDeviceLocked(false);
    m_clockMode = false;  // the next audio frame tries the device again
    m_endRunning = false;
    m_finished = false;
    m_smooth.Reset();
    m_positionOffset = 0;
    m_baseTime = timestamp;
    m_samplesWritten = 0;
    m_stretch.Reset();
  }
  if (wasOpen) ForgetHeaders();
}

void WaveOutAudioSink::CloseDevice(bool keepPosition) {
  {
    KivLock lock(m_waveOutMutex);
    CloseDeviceLocked(keepPosition);
  }
  ForgetHeaders();
}

void WaveOutAudioSink::CloseDeviceLocked(bool keepPosition) {
  if (keepPosition) m_positionOffset = PlayedLocked();
  m_api.reset(m_waveOut);
  for (WAVEHDR& header : m_headers) {
    if (WaveHeaderFlags(header) & WHDR_PREPARED) m_api.unprepareHeader(m_waveOut, &header, sizeof header);
  }
  m_api.close(m_waveOut);
  m_waveOut = nullptr;
  if (keepPosition && m_finished.load()) {
    m_endRunning = true;  // the clock goes on with the wall clock from here
    m_endClock.Start();
  }
}

// After a close: the headers are free, and so are the frames they played.
void WaveOutAudioSink::ForgetHeaders() {
  for (WAVEHDR& header : m_headers) header = WAVEHDR{};
  m_index = 0;
  ReleaseHeld();
}

void WaveOutAudioSink::ReleaseHeld() {
  for (PcmQueue::Handle& held : m_held) held.Reset();
}

// At the end of the queue: until the device has played every buffer (or, as
// a stand-in clock, until the pushed duration has passed). False when the
// wait ended without it: Stop, or the flush of a seek.
bool WaveOutAudioSink::WaitUntilPlayed(uint64_t flushes) {
  PcmQueue* queue = m_queue.load();
  auto interrupted = [&] { return m_stop.load() || !queue || queue->Flushes() != flushes; };
  if (InClockMode()) {
    MediaTime target;
    {
      KivLock lock(m_waveOutMutex);
      target = DurationOf(m_clockSamples, Rate());
    }
    while (!interrupted()) {
      MediaTime elapsed;
      {
        KivLock lock(m_waveOutMutex);
        elapsed = m_clock.GetElapsed();
      }
      if (elapsed >= target) return true;
      m_wake.WaitFor(WaitMs(target - elapsed));
    }
    return false;
  }
  while (!interrupted()) {
    bool playing = false;
    for (const WAVEHDR& header : m_headers) {
      if ((WaveHeaderFlags(header) & WHDR_PREPARED) && !(WaveHeaderFlags(header) & WHDR_DONE)) playing = true;
    }
    if (!playing) break;
    m_wake.Wait();  // a buffer done, a flush or Stop
  }
  // A buffer is done once the output has copied it; the counter tells when
  // its samples were heard. One that stands still for half a second of the
  // host clock while not paused (a device that stopped, or a counter that
  // never quite reaches the end) ends the wait; a pause, however long, does
  // not.
  uint64_t last = 0;
  PausableStopwatch still;
  still.Start();
  while (!interrupted() && Device() && still.GetElapsed() < kStillCounter) {
    uint64_t played;
    bool paused;
    {
      KivLock lock(m_waveOutMutex);
      played = PlayedSamplesLocked();
      paused = m_pauseCount != 0;
    }
    const uint64_t written = m_samplesWritten.load();
    if (played >= written) break;
    if (played != last || paused) still.Start();
    last = played;
    // Until the rest should have been heard; a Resume wakes it sooner.
    m_wake.WaitFor(paused ? kLookAgainMs : WaitMs(DurationOf(written - played, Rate())));
  }
  if (interrupted()) return false;
  KivLock lock(m_waveOutMutex);
  if (!m_waveOut) {
    m_endRunning = true;
    m_endClock.Start();
  }
  return true;
}

// `pending`: samples the stopwatch is to time before the next frame's.
void WaveOutAudioSink::EnterClockMode(MediaTime at, MMRESULT error, uint64_t pending) {
  if (!m_loggedFailure) {
    m_loggedFailure = true;
    KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0, kLogNoDevice, error);
  }
  KivLock lock(m_waveOutMutex);
  m_clockMode = true;
  m_clockBase = at;
  m_clockSamples = pending;
  m_clock.Start();
}

// Takes the frame at real-time pace: returns once the clock is within
// kClockLead of the frame's end, or at once on Stop or a flush.
void WaveOutAudioSink::PaceClockMode(const PcmFrame& frame, uint64_t flushes) {
  uint32_t rate = Rate();
  MediaTime target;
  {
    KivLock lock(m_waveOutMutex);
    m_clockSamples += uint64_t(frame.samples);
    target = DurationOf(m_clockSamples, rate);
  }
  PcmQueue* queue = m_queue.load();
  while (!m_stop.load() && !(queue && queue->Flushes() != flushes)) {
    MediaTime elapsed;
    {
      KivLock lock(m_waveOutMutex);
      elapsed = m_clock.GetElapsed();
    }
    if (elapsed + kClockLead >= target) return;
    m_wake.WaitFor(WaitMs(target - elapsed - kClockLead));
  }
}
