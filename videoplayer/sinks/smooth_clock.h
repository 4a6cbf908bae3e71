// The media clock between device periods. An output's play position moves
// in steps (the engine mixer and the wave layer commit 5 ms at a time, a
// sound card a hardware period), so a clock read straight from it advances
// 15 or 20 ms between two 60 Hz engine frames, never 16.7, and every third
// frame finds two pictures due. This clock runs on the host timestamp from
// the last reading and is held, at every reading, inside what the position
// allows:
//   - never below the device position (it catches up at once when behind);
//   - never more than kAhead past it (a position that stops, as in an
//     underrun, stops the clock within kAhead), nor further past it than
//     the time since the last reading that found it short of where it
//     stands (the position reaches a value as the device finishes playing
//     up to it): after an underrun, at the position's next step the clock
//     stands until the sound has caught up with it, instead of staying
//     ahead by the length of the underrun;
//   - never past `limit`, the time of everything handed to the device
//     (the position itself is trusted as it reads);
//   - never backwards, from one Reset to the next;
//   - standing still while paused (pauses nest, as the sinks' do): after a
//     resume it catches up with what the device played meanwhile (at most
//     its own latency) at the next reading;
//   - standing at the position from a Reset until the position first moves
//     from 0, and from a Resume until it first moves from where the next
//     reading finds it. Until then the device is still playing what it
//     held before this sound (its latency: the mixers' 40 ms lead, a sound
//     card's buffer, or the silence it took while paused), and a clock run
//     on from the hand-over would stay that far ahead of the sound for good
//     (up to kAhead), since nothing below pulls it back. Run on from the
//     reading that sees the move, it is never ahead of what was heard, and
//     behind it at most by the time between the step and that reading,
//     which the catching up above takes back at a later step.
// While it runs, a reading taken right after a step therefore reads the
// same as one taken right before it plus the time between them: no jump at
// a period.
//
// One thread uses an instance (the owning sink guards it); takes no lock.
#pragma once

#include <algorithm>

#include "videoplayer/core/media_time.h"
#include "videoplayer/core/pausable_stopwatch.h"

class SmoothClock {
 public:
  // Longer than the engine mixer's and the wave layer's 5 ms periods with
  // their commit jitter, and than a sound card's usual 10-20 ms period.
  static constexpr MediaTime kAhead = 20 * kNanosecondsPerMillisecond;

  void Pause() { m_watch.Pause(); }
  // The device plays out its latency of silence (or of what it held before
  // the pause) before the sound goes on: the clock stands again until the
  // position moves.
  void Resume() {
    m_watch.Resume();
    m_held = true;
    m_heldFrom = kNone;
  }
  // Forgets the readings (a new base: a seek's start marker, a Stop); the
  // pause depth stays.
  void Reset() { m_valid = false; }

  // `device`: the time the device position stands for; `limit`: the time of
  // everything handed to the device.
  MediaTime Read(MediaTime device, MediaTime limit) {
    if (!m_watch.IsStarted()) m_watch.Start();
    const MediaTime elapsed = m_watch.GetElapsed();
    if (!m_valid) {
      m_valid = true;
      m_held = device == 0;  // nothing since the base heard yet
      m_heldFrom = 0;
      m_last = device;
      m_lastElapsed = elapsed;
      m_device = device;
      m_stepAfter = elapsed;
      return m_last;
    }
    if (m_watch.IsPaused()) {
      m_lastElapsed = elapsed;
      return m_last;
    }
    if (device != m_device) {
      m_device = device;
      m_stepAfter = m_lastElapsed;
    }
    if (m_held) {
      if (m_heldFrom == kNone) m_heldFrom = device;
      m_last = std::max(m_last, device);
      m_lastElapsed = elapsed;
      if (device != m_heldFrom) m_held = false;  // runs on from this reading
      return m_last;
    }
    MediaTime estimate = m_last + (elapsed - m_lastElapsed);
    m_lastElapsed = elapsed;
    // The position reached `device` after the last reading that found it
    // short of it, and has played on at most as fast as the host clock.
    const MediaTime sinceStep = device + (elapsed - m_stepAfter);
    estimate = std::min({estimate, device + kAhead, sinceStep, std::max(limit, device)});
    estimate = std::max({estimate, device, m_last});
    m_last = estimate;
    return m_last;
  }

 private:
  static constexpr MediaTime kNone = ~MediaTime(0);

  PausableStopwatch m_watch;  // runs while the owner is not paused
  bool m_valid = false;
  bool m_held = false;          // standing until the position moves from m_heldFrom
  MediaTime m_heldFrom = kNone;  // kNone: taken at the next reading
  MediaTime m_last = 0;         // the last reading
  MediaTime m_lastElapsed = 0;  // m_watch at the last reading
  MediaTime m_device = 0;       // the position at the last reading
  MediaTime m_stepAfter = 0;    // m_watch at the last reading before the position moved to m_device
};
