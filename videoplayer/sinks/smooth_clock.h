// The media clock between device periods. An output's play position moves
// in steps (the engine mixer and the wave layer commit 5 ms at a time, a
// sound card a hardware period), so a clock read straight from it advances
// 15 or 20 ms between two 60 Hz engine frames, never 16.7, and every third
// frame finds two pictures due. This clock runs on the host timestamp from
// the last reading and is held, at every reading, inside what the position
// allows:
//   - never below the device position (it catches up at once when behind);
//   - never more than kAhead past it (a position that stops, as in an
//     underrun, stops the clock within kAhead);
//   - never past `limit`, the time of everything handed to the device
//     (the position itself is trusted as it reads);
//   - never backwards, from one Reset to the next;
//   - standing still while paused (pauses nest, as the sinks' do): after a
//     resume it goes on from where it stood, and catches up with what the
//     device played meanwhile (at most its own latency) at the next reading.
// A reading taken right after a step therefore reads the same as one taken
// right before it plus the time between them: no jump at a period.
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
  void Resume() { m_watch.Resume(); }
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
      m_last = device;
      m_lastElapsed = elapsed;
      return m_last;
    }
    if (m_watch.IsPaused()) {
      m_lastElapsed = elapsed;
      return m_last;
    }
    MediaTime estimate = m_last + (elapsed - m_lastElapsed);
    m_lastElapsed = elapsed;
    estimate = std::min({estimate, device + kAhead, std::max(limit, device)});
    estimate = std::max({estimate, device, m_last});
    m_last = estimate;
    return m_last;
  }

 private:
  PausableStopwatch m_watch;  // runs while the owner is not paused
  bool m_valid = false;
  MediaTime m_last = 0;         // the last reading
  MediaTime m_lastElapsed = 0;  // m_watch at the last reading
};
