/*
 * Adds up timestamp ticks over the running stretches, converts them to wall nanoseconds and, once
 * a rate is set, scales the wall time passed since the last rate change.
 */
#include "videoplayer/core/pausable_stopwatch.h"

#include "runtime/kiv_host.h"

void PausableStopwatch::Start() {
  m_started = true;
  m_startTicks = KivGetTimestamp();
  m_frequency = KivGetTimestampFrequency();
  m_accumulatedTicks = 0;
  m_rateBase = 0;
  m_rateFrom = 0;
}

void PausableStopwatch::Pause() {
  // Only the outermost Pause banks the running stretch; before Start that adds stray ticks, which
  // Start zeroes.
  if (m_pauseDepth == 0) m_accumulatedTicks += int64_t(KivGetTimestamp() - m_startTicks);
  m_pauseDepth++;
}

void PausableStopwatch::Resume() {
  m_pauseDepth--;
  if (m_pauseDepth == 0) m_startTicks = KivGetTimestamp();
}

void PausableStopwatch::SetRate(double rate) {
  if (rate == m_rate) return;
  // Read under the old rate, so before m_rate changes: switching from 1 to 2 at 10 s gives 16 s
  // when the wall time is 13 s.
  m_rateBase = GetElapsed();
  m_rateFrom = WallElapsed();
  m_rate = rate;
  m_scaled = true;
}

MediaTime PausableStopwatch::GetElapsed() const {
  const MediaTime wall = WallElapsed();
  if (!m_scaled) return wall;
  return m_rateBase + MediaTime(double(wall - m_rateFrom) * m_rate);
}

MediaTime PausableStopwatch::WallElapsed() const {
  if (!m_started || m_frequency == 0) return 0;
  int64_t ticks = m_accumulatedTicks;
  if (m_pauseDepth <= 0) ticks += int64_t(KivGetTimestamp() - m_startTicks);
  // 128-bit product: with a nanosecond counter a 64-bit one would wrap after
  // about five hours, and looping videos run that long.
  unsigned __int128 micros = (unsigned __int128)uint64_t(ticks) * 1000000u / m_frequency;
  return uint64_t(micros) * 1000ull;
}
