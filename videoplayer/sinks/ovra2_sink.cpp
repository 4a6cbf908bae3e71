#include "videoplayer/sinks/ovra2_sink.h"

#include <algorithm>
#include <vector>

#include "videoplayer/sinks/next_frame.h"

namespace {

MediaTime DurationOf(uint64_t frames, uint32_t rate) {
  return rate ? frames * kNanosecondsPerSecond / rate : 0;
}

}  // namespace

// Live sinks that have entry points, to refuse a channel that one of them
// holds. Script thread only, as construction, Initialize and destruction are.
std::vector<const Ovra2Sink*>& Ovra2Sink::LiveSinks() {
  static std::vector<const Ovra2Sink*> sinks;
  return sinks;
}

Ovra2Sink::Ovra2Sink() { VeOS->RegisterEventListener(this, 0); }

Ovra2Sink::~Ovra2Sink() {
  VeOS->UnregisterEventListener(this, 0);
  Stop();
  std::vector<const Ovra2Sink*>& live = LiveSinks();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

std::string Ovra2Sink::Initialize(int64_t audioFunction, int64_t positionFunction, int32_t channel) {
  auto audio = reinterpret_cast<EngineAudioFunction>(static_cast<intptr_t>(audioFunction));
  auto position = reinterpret_cast<EnginePositionFunction>(static_cast<intptr_t>(positionFunction));
  if (!audio || !position) {
    return "Ovra2Sink: audio_function and audio_position_function must be the engine's entry points "
           "(ovra2.GetDirectSoundPtr() and ovra2.GetStreamPositionPtr()), not 0";
  }
  if (ThreadRunning() && (audio != m_audioFunction || position != m_positionFunction || channel != m_channel)) {
    return "Ovra2Sink: the entry points and the channel cannot change while the sink plays";
  }
  for (const Ovra2Sink* other : LiveSinks()) {
    if (other != this && other->m_audioFunction == audio && other->m_channel == channel) {
      return "Ovra2Sink: channel " + std::to_string(channel) + " is already used by another Ovra2Sink";
    }
  }
  // An empty channel has room; one the engine does not have takes nothing.
  if (audio != m_audioFunction || channel != m_channel) audio(nullptr, kResetChannel, channel);
  if (audio(nullptr, 0, channel) == 0) {
    return "Ovra2Sink: channel " + std::to_string(channel) + " is not a channel of the engine audio module";
  }
  m_audioFunction = audio;
  m_positionFunction = position;
  m_channel = channel;
  std::vector<const Ovra2Sink*>& live = LiveSinks();
  if (std::find(live.begin(), live.end(), this) == live.end()) live.push_back(this);
  return "";
}

uint32_t Ovra2Sink::EngineAudio(const float* samples, uint32_t count) {
  if (m_audioFunction) return m_audioFunction(samples, count, m_channel);
  if (samples) m_standInFloats += count;
  return samples ? count : count == kResetChannel ? 0 : kReplayFloats;
}

// Without an engine, a stopwatch from the first hand-over after the base
// plays at 48,000 frames per second as far as it has been handed audio.
uint32_t Ovra2Sink::EnginePosition() {
  if (m_positionFunction) return m_positionFunction(m_channel);
  uint64_t floats = m_standIn.GetElapsed() * kEngineRate / kNanosecondsPerSecond * 2;
  return uint32_t(std::min(floats, m_standInFloats));
}

float Ovra2Sink::GetVolume() const { return m_volume.load(std::memory_order_relaxed); }

void Ovra2Sink::SetVolume(float volume) { m_volume.store(volume, std::memory_order_relaxed); }

bool Ovra2Sink::SameSource(const AudioMetadata& metadata, PcmQueue& queue) const {
  return m_queue == &queue && m_metadata && m_sourceRate == metadata.sampleRate &&
         m_sourceChannels == int32_t(metadata.channels);
}

// The controller starts the sink again after every seek with the same queue
// while the thread still runs; stopping it then would throw away the halves
// filled from the new start marker while the controller buffered. So a
// running thread on the same queue and format keeps running.
void Ovra2Sink::Start(const AudioMetadata& metadata, PcmQueue& queue) {
  if (ThreadRunning() && !m_endOfStream.load() && SameSource(metadata, queue)) return;
  if (ThreadRunning() || m_threadWanted) Stop();
  m_metadata = &metadata;
  m_queue = &queue;
  m_sourceRate = metadata.sampleRate;
  m_sourceChannels = int32_t(metadata.channels);
  KivLock lock(m_threadMutex);
  m_threadWanted = true;
  m_thread = KivThread(&Ovra2Sink::PlaybackThread, this);
}

// The base moves to the time of the next sample the queue will give, so that
// a Start after this one is in step: the halves and the engine's audio are
// thrown away here, and the clock skips them as the sound does.
//
// The thread is taken out under the lock and joined outside it, so that the
// per-frame event never waits on the lock for a join. Every wait of the
// thread ends at m_stop or the signal, so the join waits for its current
// step only.
void Ovra2Sink::Stop() {
  KivThread thread;
  {
    KivLock lock(m_threadMutex);
    m_threadWanted = false;
    m_stop = true;
    m_stateChanged.Signal();
    if (m_queue) m_queue->Wake();  // a thread waiting for its next frame
    thread = std::move(m_thread);
  }
  if (thread.Joinable()) thread.Join();
  m_stop = false;
  if (KivInterlockedRead(&m_state) == kRebase) m_baseTime = m_pendingBase.load();
  if (m_metadata) m_baseTime = m_baseTime.load() + DurationOf(m_framesPushed.load(), m_metadata->sampleRate);
  m_metadata = nullptr;
  m_queue = nullptr;
  m_started = false;
  KivInterlockedWrite(&m_state, kNothingWaiting);
  m_framesSubmitted = 0;
  m_framesPushed = 0;
  m_endOfStream = false;
  m_fill[0] = m_fill[1] = 0;
  m_stretch.Reset();
  ResetEndClock();
  ResetClock();
  EngineAudio(nullptr, kResetChannel);
}

// Never started again, but keeping the sink's pause depth.
void Ovra2Sink::ResetEndClock() {
  m_endClock = PausableStopwatch();
  for (int32_t i = 0; i < m_pauseCount; ++i) m_endClock.Pause();
  if (m_stretch.GetRate() != 1.0) m_endClock.SetRate(m_stretch.GetRate());
}

void Ovra2Sink::SetRate(double rate) {
  m_stretch.SetRate(rate);
  if (m_endClock.GetRate() != m_stretch.GetRate()) m_endClock.SetRate(m_stretch.GetRate());
}

// A new base: what was handed over before it is gone (the channel is reset).
void Ovra2Sink::ResetClock() {
  m_clock.Reset();
  m_unplayedFloats = 0;
}

void Ovra2Sink::Pause() {
  if (m_pauseCount++ == 0) TakeBackUnplayed();
  m_endClock.Pause();
  m_clock.Pause();
  m_standIn.Pause();
}

void Ovra2Sink::Resume() {
  m_pauseCount--;
  m_endClock.Resume();
  m_clock.Resume();
  m_standIn.Resume();
  if (m_pauseCount == 0) ReplayUnplayed();
}

// The clock is read first, so that it stands where the sound stopped.
void Ovra2Sink::TakeBackUnplayed() {
  if (!m_started || !m_audioFunction || KivInterlockedRead(&m_state) == kRebase) return;
  GetMediaTime();
  m_audioFunction(nullptr, kResetChannel, m_channel);
  uint64_t played = PlayedFloats();
  uint64_t submitted = 2 * m_framesSubmitted;
  m_unplayedFloats = uint32_t(std::min<uint64_t>(submitted > played ? submitted - played : 0, kReplayFloats));
}

// The channel is empty after the reset, so it has room for all of it; what
// it would not take is never played and leaves the count, or the clock
// would wait for it.
void Ovra2Sink::ReplayUnplayed() {
  uint32_t remaining = m_unplayedFloats;
  m_unplayedFloats = 0;
  uint64_t from = 2 * m_framesSubmitted - remaining;
  while (remaining > 0) {
    uint32_t at = uint32_t(from % kReplayFloats);
    uint32_t n = std::min(remaining, kReplayFloats - at);
    uint32_t taken = EngineAudio(m_replay + at, n);
    remaining -= std::min(taken, n);
    from += std::min(taken, n);
    if (taken < n) break;
  }
  m_framesSubmitted -= remaining / 2;
}

// Floats played since the first hand-over after the base, across the wrap.
uint64_t Ovra2Sink::PlayedFloats() {
  uint32_t p = EnginePosition();
  return p >= m_startPosition ? uint64_t(p - m_startPosition) : p + 4294967296ull - m_startPosition;
}

bool Ovra2Sink::HalfWaiting() const {
  int32_t s = KivInterlockedRead(const_cast<int32_t*>(&m_state));
  return s == 0 || s == 1 || s == kHandingOver;
}

bool Ovra2Sink::GetPlayedTime(MediaTime* played) {
  if (KivInterlockedRead(&m_state) == kRebase || !m_started) return false;
  *played = m_stretch.MediaAt((PlayedFloats() / 2) * 1000000 / 48);
  return true;
}

MediaTime Ovra2Sink::GetMediaTime() {
  // A start marker taken but not yet applied by the script thread's next
  // engine frame: the audio before it is already thrown away, and the
  // controller must not measure the pictures after a seek against it.
  if (KivInterlockedRead(&m_state) == kRebase) return m_pendingBase.load();
  const bool ended = m_endOfStream.load() && !HalfWaiting();
  if (!m_started) {
    // Nothing was handed over since the base, and nothing will be: the
    // audio ended at the base (a stream cut before its first block, a seek
    // past the last one).
    if (ended && !m_endClock.IsStarted()) m_endClock.Start();
    return m_baseTime.load() + m_endClock.GetElapsed();
  }
  uint64_t d = PlayedFloats();
  MediaTime heard = m_stretch.MediaAt(m_clock.Read((d / 2) * 1000000 / 48, m_framesSubmitted * 1000000 / 48));
  if (ended && d / 2 >= m_framesSubmitted && !m_endClock.IsStarted()) m_endClock.Start();
  return m_baseTime.load() + heard + m_endClock.GetElapsed();
}

// A track whose header gives 0 Hz has no duration to wait for: it is
// finished once its queue has ended.
bool Ovra2Sink::IsFinished() {
  if (!m_endOfStream.load() || !m_metadata) return false;
  uint32_t rate = m_metadata->sampleRate;
  if (rate == 0) return true;
  return GetMediaTime() > m_baseTime.load() + m_framesPushed.load() * kNanosecondsPerSecond / rate;
}

void Ovra2Sink::ApplyRebase() {
  m_baseTime = m_pendingBase.load();
  m_started = false;
  m_framesSubmitted = 0;
  ResetEndClock();
  ResetClock();
  EngineAudio(nullptr, kResetChannel);
}

// Hands a half over only while the engine holds at most one half that it
// has not played, so that a pause has at most two to take back.
void Ovra2Sink::OnVellEvent(int, void*) {
  // A thread that could not start (no memory for it) is tried again every
  // frame: until it runs, nothing drains the queue and the clock stands at
  // its base, so giving up would freeze the player.
  if (m_threadWanted.load()) {
    KivLock lock(m_threadMutex);
    if (m_threadWanted.load() && !m_thread.Joinable()) m_thread = KivThread(&Ovra2Sink::PlaybackThread, this);
  }
  int32_t r = KivInterlockedRead(&m_state);
  if (r == kRebase) {
    ApplyRebase();
    KivInterlockedWrite(&m_state, kTaken);
    m_stateChanged.Signal();
    return;
  }
  if (r >= kNothingWaiting) return;
  // A hint only until the exchange below: the thread may take the half back
  // for a start marker meanwhile, and the exchange then fails.
  if (EngineAudio(nullptr, 0) < m_fill[r].load()) return;
  if (m_pauseCount != 0) return;
  if (m_started && 2 * m_framesSubmitted > PlayedFloats() + kConvertFloats) return;
  if (!KivInterlockedCompareExchange(&m_state, r, kHandingOver)) return;
  const uint32_t fill = m_fill[r].load();
  if (!m_started) {
    m_started = true;
    if (!m_positionFunction) {
      m_standIn.Start();
      m_standInFloats = 0;
    }
    m_startPosition = EnginePosition();
  }
  const float* half = m_halves[r];
  uint32_t at = uint32_t(2 * m_framesSubmitted % kReplayFloats);
  for (uint32_t i = 0; i < fill;) {
    uint32_t n = std::min(fill - i, kReplayFloats - at);
    std::copy(half + i, half + i + n, m_replay + at);
    i += n;
    at = (at + n) % kReplayFloats;
  }
  m_framesSubmitted += fill / 2;
  EngineAudio(half, fill);
  KivInterlockedWrite(&m_state, kTaken);
  m_stateChanged.Signal();
}

void Ovra2Sink::PlaybackThread() {
  // Only this thread waits on the semaphore, and the queue outlives it (the
  // owner stops the sink before the queue goes), so the queue signals it
  // while the thread runs and not a moment after.
  m_queue->SignalOnFlush(&m_stateChanged);
  m_stretch.Configure(kEngineRate, 2);
  uint32_t rate = m_sourceRate;
  if (rate != 0 && rate != kEngineRate) {
    std::string error;  // without a resampler it plays at the engine's rate rather than not at all
    m_resampler = hostaudio::Resampler::Create(rate, kEngineRate, &error);
  }
  uint32_t half = 0;
  while (!m_stop.load()) {
    // Read before the pop: a flush after it marks the frame as from before a seek.
    uint64_t flushes = m_queue->Flushes();
    PcmQueue::Handle frame;
    NextFrame next = TakeNextFrame(*m_queue, m_stop, &frame);
    if (next == NextFrame::Stopped) break;
    if (next == NextFrame::Ended) {
      if (DrainResampler(flushes, &half) != Copy::Done) continue;
      if (m_fill[half] > 0 && Publish(half, flushes) != Copy::Done) continue;
      m_endOfStream = true;
      break;
    }
    if (frame->samples == 0) {
      if (!RequestRebase(frame->timestamp)) break;
      continue;
    }
    if (frame->samples < 0 || frame->channels <= 0 || !frame->data) continue;
    if (!PlayFrame(*frame.Get(), flushes, &half)) break;
  }
  m_resampler.reset();
  m_queue->SignalOnFlush(nullptr);
}

// False when the thread is to end.
bool Ovra2Sink::PlayFrame(const PcmFrame& frame, uint64_t flushes, uint32_t* half) {
  float converted[kConvertFloats];
  float resampled[kConvertFloats];
  float gain = SanitizeGain(GetVolume());
  for (int32_t first = 0; first < frame.samples; first += kConvertFrames) {
    int32_t count = std::min(kConvertFrames, frame.samples - first);
    MixToStereo(frame, first, count, gain, converted);
    Copy result = Copy::Done;
    if (!m_resampler) {
      result = StretchIntoHalves(converted, uint32_t(count) * 2, flushes, half);
    } else {
      size_t used = 0;
      while (result == Copy::Done && used < size_t(count)) {
        size_t took = 0, produced = 0;
        m_resampler->Process(converted + used * 2, size_t(count) - used, &took, resampled, kConvertFrames,
                     &produced);
        used += took;
        result = StretchIntoHalves(resampled, uint32_t(produced) * 2, flushes, half);
        if (took == 0 && produced == 0) break;
      }
    }
    if (result == Copy::Stopped) return false;
    if (result == Copy::Flushed) return true;  // the rest is from before a seek
  }
  m_framesPushed += uint64_t(frame.samples);
  return true;
}

// The resampler's and then the stretcher's last samples at the end of the queue.
Ovra2Sink::Copy Ovra2Sink::DrainResampler(uint64_t flushes, uint32_t* half) {
  float resampled[kConvertFloats];
  for (;;) {
    size_t produced = 0;
    if (m_resampler) m_resampler->Process(nullptr, 0, nullptr, resampled, kConvertFrames, &produced);
    if (produced == 0) break;
    Copy result = StretchIntoHalves(resampled, uint32_t(produced) * 2, flushes, half);
    if (result != Copy::Done) return result;
  }
  uint32_t frames = 0;
  const float* tail = m_stretch.Drain(&frames);
  return tail ? CopyIntoHalves(tail, frames * 2, flushes, half) : Copy::Done;
}

// At rate 1 with no stretch since the base, the samples go through as they are.
Ovra2Sink::Copy Ovra2Sink::StretchIntoHalves(const float* samples, uint32_t count, uint64_t flushes,
                                             uint32_t* half) {
  if (!m_stretch.Active()) {
    m_stretch.Bypass(count / 2);
    return CopyIntoHalves(samples, count, flushes, half);
  }
  uint32_t frames = 0;
  const float* out = m_stretch.Process(samples, count / 2, &frames);
  return CopyIntoHalves(out, frames * 2, flushes, half);
}

Ovra2Sink::Copy Ovra2Sink::CopyIntoHalves(const float* samples, uint32_t count, uint64_t flushes, uint32_t* half) {
  while (count > 0) {
    uint32_t a = *half;
    if (m_fill[a] == kConvertFloats) {
      Copy result = Publish(a, flushes);
      if (result != Copy::Done) return result;
      a = *half = 1 - a;
      m_fill[a] = 0;
      continue;
    }
    const uint32_t fill = m_fill[a].load(std::memory_order_relaxed);
    uint32_t n = std::min(kConvertFloats - fill, count);
    std::copy(samples, samples + n, m_halves[a] + fill);
    m_fill[a].store(fill + n, std::memory_order_relaxed);
    samples += n;
    count -= n;
  }
  return Copy::Done;
}

// Waits until no half is waiting for the engine, then publishes `half`. A
// flush of the queue meanwhile (a seek) abandons the wait: the start marker
// that follows throws this audio away, and waiting for a paused engine would
// hold that marker back until playback resumed.
Ovra2Sink::Copy Ovra2Sink::Publish(uint32_t half, uint64_t flushes) {
  for (;;) {
    int32_t s = KivInterlockedRead(&m_state);
    if (s == kNothingWaiting || s == kTaken) break;
    if (m_stop.load()) return Copy::Stopped;
    if (m_queue->Flushes() != flushes) return Copy::Flushed;
    m_stateChanged.WaitFor(kLookAgainMs);
  }
  KivInterlockedWrite(&m_state, int32_t(half));
  return Copy::Done;
}

// At a start marker: take back a half that still waits, drop what was
// filled, and ask the script thread to rebase the clock and reset the
// engine channel (which may still hold audio from before a seek). False when
// stopped meanwhile.
bool Ovra2Sink::RequestRebase(MediaTime timestamp) {
  for (;;) {
    int32_t s = KivInterlockedRead(&m_state);
    if (s == kRebase || s == kHandingOver) {
      if (m_stop.load()) return false;
      m_stateChanged.WaitFor(kLookAgainMs);
      continue;
    }
    m_pendingBase = timestamp;
    if (KivInterlockedCompareExchange(&m_state, s, kRebase)) break;
  }
  m_fill[0] = m_fill[1] = 0;
  m_framesPushed = 0;
  if (m_resampler) m_resampler->Clear();
  m_stretch.Reset();
  return true;
}
