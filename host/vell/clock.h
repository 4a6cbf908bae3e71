// Monotonic timestamps and sleep of the engine core. Any thread may call these.
#pragma once

#include <cstdint>

uint64_t KivGetTimestamp();
uint64_t KivGetTimestampFrequency();  // ticks per second
// Yields the calling thread for about `milliseconds` (0 only yields).
void KivThreadSleep(uint32_t milliseconds);

namespace vell {

// Tests replace the clock so that stopwatches and the playback controller can
// be driven without sleeping. The manual clock starts at `startTicks` and moves
// only through AdvanceManualClock. Sleep keeps sleeping in real time.
void UseManualClock(uint64_t frequency = 1000000000ull, uint64_t startTicks = 1000000ull);
void AdvanceManualClock(uint64_t ticks);
void AdvanceManualClockNs(uint64_t nanoseconds);
void UseRealClock();
bool IsManualClock();

// For tests that must know when a process's workers have nothing to do: a
// thread that calls CountSleepsOfThisThread (the module's workers do, as
// they start) is counted in ThreadsAsleepForTesting while it is inside a
// KivThreadSleep of 1 ms or more.
void CountSleepsOfThisThread();
uint32_t ThreadsAsleepForTesting();

}  // namespace vell
