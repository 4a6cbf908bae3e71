// A wall-clock stopwatch on the host's timestamp counter whose pauses nest:
// it runs only while every Pause has been matched by a Resume. A
// zero-initialised stopwatch is valid: not started, not paused. Takes no
// lock; one thread uses an instance.
#pragma once

#include <cstdint>

#include "videoplayer/core/media_time.h"

class PausableStopwatch {
 public:
  // Resets the reading to 0 and keeps the pause depth, so a stopwatch paused
  // before it is started stays paused.
  void Start();
  void Pause();
  void Resume();
  // Nanoseconds with microsecond resolution; 0 before Start.
  MediaTime GetElapsed() const;
  bool IsStarted() const { return m_started; }
  bool IsPaused() const { return m_pauseDepth > 0; }
  // From now on the reading advances `rate` nanoseconds per wall
  // nanosecond (a media clock played faster or slower); what was read so
  // far stands. A rate survives Start. Until the first call the reading is
  // the wall time exactly.
  void SetRate(double rate);
  double GetRate() const { return m_rate; }

 private:
  uint64_t m_startTicks = 0;
  uint64_t m_frequency = 0;
  int64_t m_accumulatedTicks = 0;
  bool m_started = false;
  int32_t m_pauseDepth = 0;
  // The reading is m_rateBase + (wall elapsed - m_rateFrom) * m_rate once
  // m_scaled is set.
  bool m_scaled = false;
  double m_rate = 1.0;
  MediaTime m_rateBase = 0;
  MediaTime m_rateFrom = 0;
  MediaTime WallElapsed() const;
};
