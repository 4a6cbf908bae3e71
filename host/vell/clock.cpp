/*
 * Supplies timestamps, their frequency and sleeping, with a clock that tests can switch to and
 * move by hand. Timestamps come from the steady clock in nanoseconds until UseManualClock; from
 * then on they change only when a test advances them.
 */
#include "vell/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manualTicks{0};
std::atomic<uint64_t> g_manualFrequency{1000000000ull};
std::atomic<uint32_t> g_countedAsleep{0};
thread_local bool t_sleepsCounted = false;

}  // namespace

uint64_t KivGetTimestamp() {
  if (g_manual.load(std::memory_order_acquire)) return g_manualTicks.load();
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

uint64_t KivGetTimestampFrequency() {
  return g_manual.load(std::memory_order_acquire) ? g_manualFrequency.load() : 1000000000ull;
}

// Sleeps in real time even under the manual clock. Only threads that called
// CountSleepsOfThisThread are counted, and a 0 just yields, uncounted.
void KivThreadSleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (t_sleepsCounted) g_countedAsleep.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  if (t_sleepsCounted) g_countedAsleep.fetch_sub(1);
}

namespace vell {

void CountSleepsOfThisThread() { t_sleepsCounted = true; }

uint32_t ThreadsAsleepForTesting() { return g_countedAsleep.load(); }

void UseManualClock(uint64_t frequency, uint64_t startTicks) {
  g_manualFrequency = frequency;
  g_manualTicks = startTicks;
  // Stored last, with release, so a reader that sees the flag set also sees the new frequency and
  // start.
  g_manual.store(true, std::memory_order_release);
}

void AdvanceManualClock(uint64_t ticks) { g_manualTicks += ticks; }

void AdvanceManualClockNs(uint64_t nanoseconds) {
  // Exact for the frequencies tests use (divisors and multiples of 1 GHz).
  uint64_t f = g_manualFrequency.load();
  // At 10 MHz a tick is 100 ns, so 1000 ns add 10 ticks and 250 ns add 2; the remainder is
  // dropped, not carried over.
  g_manualTicks += f >= 1000000000ull ? nanoseconds * (f / 1000000000ull)
                                      : nanoseconds / (1000000000ull / f);
}

void UseRealClock() { g_manual.store(false, std::memory_order_release); }

bool IsManualClock() { return g_manual.load(); }

}  // namespace vell
