// The engine audio sink: plays a player's decoded audio on a channel of the
// engine's audio module (ovra2) and is the media clock.
//
// Threads:
//   - script thread: construction and destruction, Initialize, the
//     IAudioSink calls, the per-frame event, volume access;
//   - playback thread (one per Start): pops the PCM queue, converts to
//     two-channel float at 48 kHz (mixing more channels down, resampling
//     other rates) and fills two halves of 16,384 floats.
// The halves cross between them through the interlocked word m_state only:
//   0 / 1            that half is full and waits for the engine (the thread
//                    published it);
//   kNothingWaiting  nothing waits (initial, after Stop);
//   kTaken           the engine has taken the last half published;
//   kRebase          the thread met a start marker and asks the script thread
//                    to rebase the clock on m_pendingBase and reset the
//                    engine channel;
//   kHandingOver     the per-frame event is handing the half over.
// The thread touches a half only while it is not published, and takes a
// published one back (0/1 -> kRebase) only with a compare-and-swap, which
// fails while the per-frame event holds it (kHandingOver). While it waits
// for the script thread to take a half (most of the time it plays), it
// sleeps on m_stateChanged, which is signalled when the script thread moves
// m_state on, when Stop stops the thread and when the queue is flushed (a
// seek), so that it wakes a few times a second rather than every
// millisecond.
//
// The clock is the last start marker's time, standing still until the first
// hand-over after it, then following the engine's play position at 48,000
// frames per second (smoothed between the engine's position steps, see
// smooth_clock.h), and after the last submitted audio has played following
// the wall clock (paused while the sink is paused). A queue that ends
// before any audio was handed over starts that wall clock at once, so a
// stream without audio still ends.
//
// Pausing silences the channel at once: the first Pause takes back what the
// engine holds and has not played (a channel reset; what the device itself
// already holds, its latency, is still heard), and the last Resume hands
// exactly those samples over again, so nothing is lost or played twice. To
// bound what must be kept for that, the engine is never given more than two
// halves ahead of its play position; the copies live in m_replay.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/audio/resampler.h"
#include "runtime/kiv_host.h"
#include "runtime/kiv_mutex.h"
#include "runtime/kiv_thread.h"
#include "videoplayer/core/interfaces.h"
#include "videoplayer/core/pausable_stopwatch.h"
#include "videoplayer/sinks/channel_mix.h"
#include "videoplayer/sinks/smooth_clock.h"
#include "videoplayer/sinks/time_stretch.h"

// The engine's two raw entry points (see Initialize).
using EngineAudioFunction = uint32_t (*)(const float* samples, uint32_t count, int32_t channel);
using EnginePositionFunction = uint32_t (*)(int32_t channel);

class Ovra2Sink : public IAudioSink, public IVellEvents {
 public:
  static constexpr uint32_t kEngineRate = 48000;
  static constexpr uint32_t kResetChannel = 0xFFFFFFFFu;

  // Script thread. Registers the per-frame event.
  Ovra2Sink();
  // Script thread. Unregisters, then stops as Stop does.
  virtual ~Ovra2Sink();
  Ovra2Sink(const Ovra2Sink&) = delete;
  Ovra2Sink& operator=(const Ovra2Sink&) = delete;

  // The engine's entry points as script passes them (integers), and the
  // channel to play on. The audio function: (null, 0, ch) -> floats the
  // channel can take; (samples, n, ch) hands n floats over, copied before it
  // returns; (null, 0xFFFFFFFF, ch) resets the channel. The position
  // function: floats the channel has played, wrapping at 32 bits.
  // Returns "" when taken, else why not (the sink is left as it was): a null
  // entry point, a channel that another live sink of the same engine holds,
  // one the engine refuses (it can take nothing even once reset), or other
  // values while the sink plays. The
  // free channel is reset by the test. A sink that was never given entry
  // points plays nothing and keeps time by the host clock, as an engine
  // playing its hand-overs at 48,000 frames per second would.
  std::string Initialize(int64_t audioFunction, int64_t positionFunction, int32_t channel);

  // Linear gain, 1 at construction. 0 is silence and 1 the decoded level;
  // above 1 amplifies (the mixer clips at full scale), a negative value
  // inverts the phase, a NaN plays as silence.
  float GetVolume() const;
  void SetVolume(float volume);

  void Start(const AudioMetadata& metadata, PcmQueue& queue) override;
  void Stop() override;
  void Pause() override;
  void Resume() override;
  // The channel's played position since the first hand-over after the
  // base, through the stretch's map.
  bool GetPlayedTime(MediaTime* played) override;
  MediaTime GetMediaTime() override;
  bool IsFinished() override;
  // The stretch runs on the thread's 48 kHz stereo, after mixing and
  // resampling; the end clock runs at the rate.
  void SetRate(double rate) override;

  // The per-frame event: hands one full half to the engine when it has room.
  void OnVellEvent(int event, void* data) override;

 private:
  enum : int32_t { kNothingWaiting = 2, kTaken = 3, kRebase = 4, kHandingOver = 5 };
  // Two halves: the most the engine is given ahead of its play position.
  static constexpr uint32_t kReplayFloats = 2 * kConvertFloats;
  enum class Copy { Done, Stopped, Flushed };
  // Every reason to stop waiting for the script thread signals
  // m_stateChanged; the thread looks again after this long regardless, so
  // that a wake-up lost to a fault costs a moment, not the sound.
  static constexpr uint32_t kLookAgainMs = 50;

  static std::vector<const Ovra2Sink*>& LiveSinks();

  void PlaybackThread();
  // Playback thread helpers.
  bool PlayFrame(const PcmFrame& frame, uint64_t flushes, uint32_t* half);
  Copy CopyIntoHalves(const float* samples, uint32_t count, uint64_t flushes, uint32_t* half);
  Copy Publish(uint32_t half, uint64_t flushes);
  bool RequestRebase(MediaTime timestamp);
  Copy DrainResampler(uint64_t flushes, uint32_t* half);
  Copy StretchIntoHalves(const float* samples, uint32_t count, uint64_t flushes, uint32_t* half);
  // Script thread.
  void ApplyRebase();
  void ResetEndClock();
  void ResetClock();
  uint32_t EngineAudio(const float* samples, uint32_t count);
  uint32_t EnginePosition();
  uint64_t PlayedFloats();
  bool HalfWaiting() const;
  void TakeBackUnplayed();
  void ReplayUnplayed();
  bool SameSource(const AudioMetadata& metadata, PcmQueue& queue) const;
  bool ThreadRunning() EXCLUDES(m_threadMutex) {
    KivLock lock(m_threadMutex);
    return m_thread.Joinable();
  }

  EngineAudioFunction m_audioFunction = nullptr;        // script thread; set before any Start
  EnginePositionFunction m_positionFunction = nullptr;  // script thread
  int32_t m_channel = 0;                                // script thread
  const AudioMetadata* m_metadata = nullptr;            // script thread; set before the thread starts
  PcmQueue* m_queue = nullptr;                          // script thread; set before the thread starts
  // The thread, and whether one should run (between Start and Stop): the
  // per-frame event starts one that was refused. Both are taken under the
  // lock; Stop joins outside it.
  KivMutex m_threadMutex{"Ovra2Sink", "m_threadMutex"};
  KivThread m_thread GUARDED_BY(m_threadMutex);
  std::atomic<bool> m_threadWanted{false};
  std::atomic<uint64_t> m_framesPushed{0};  // playback thread writes: samples since Start or the last marker

 protected:
  // Script writes (also by the host, through the field), the playback
  // thread reads once per frame; atomic and float-sized, as the host expects.
  std::atomic<float> m_volume{1.0f};

 private:
  std::atomic<bool> m_stop{false};          // script thread writes
  std::atomic<bool> m_endOfStream{false};   // playback thread sets as it ends; Stop clears
  uint64_t m_framesSubmitted = 0;           // script thread: frames handed over since the clock's base
  PausableStopwatch m_endClock;             // script thread
  float m_halves[2][kConvertFloats];        // see the class comment
  // The floats in each half: written by the playback thread while the half
  // is not published, read by the per-frame event once it holds the half
  // (kHandingOver); atomic because the event also reads it as a hint before
  // it takes the half, while the thread may be taking it back (kRebase).
  std::atomic<uint32_t> m_fill[2] = {0, 0};
  int32_t m_state = kNothingWaiting;        // interlocked
  KivSemaphore m_stateChanged;              // the playback thread waits on it; see the class comment
  int32_t m_pauseCount = 0;                 // script thread
  uint32_t m_startPosition = 0xFFFFFFFFu;   // script thread
  std::atomic<MediaTime> m_baseTime{0};     // script thread writes (ApplyRebase, Stop)
  bool m_started = false;                   // script thread
  SmoothClock m_clock;                      // script thread; paused with the sink
  // Script thread: the last kReplayFloats floats handed over, at their
  // index (2 * m_framesSubmitted before the hand-over) modulo its size, and
  // how many of the newest of them a pause took back from the engine.
  float m_replay[kReplayFloats];
  uint32_t m_unplayedFloats = 0;
  // Script thread, without entry points: the engine's play position.
  PausableStopwatch m_standIn;
  uint64_t m_standInFloats = 0;  // handed over since the first hand-over after the base
  std::atomic<MediaTime> m_pendingBase{0};  // playback thread writes before publishing kRebase
  // Set at Start for the thread; the thread's own from then on.
  uint32_t m_sourceRate = 0;
  int32_t m_sourceChannels = 0;
  std::unique_ptr<hostaudio::Resampler> m_resampler;
  // Speed: the playback thread stretches; the script thread reads its map
  // (and resets it once the thread is joined).
  TimeStretch m_stretch;  // playback thread; null at 48 kHz (or 0 Hz, played as 48 kHz)
};
