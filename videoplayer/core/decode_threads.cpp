/*
 * Turns picture size and spacing into a thread count, then draws the threads beyond the first from
 * a shared atomic counter. A lease remembers the grant, so exactly that much goes back.
 */
#include "videoplayer/core/decode_threads.h"

#include <algorithm>
#include <thread>

uint64_t PixelRate(uint32_t width, uint32_t height, MediaTime spacing) {
  if (spacing == 0) return 0;
  const long double perSecond = (long double)width * height * 1e9L / (long double)spacing;
  // Converting a value beyond 64 bits is undefined, so the cap sits just below 2^64.
  return perSecond >= 1.8e19L ? UINT64_MAX : uint64_t(perSecond);
}

uint32_t DecodeThreadsFor(uint64_t pixelsPerSecond) {
  // Timestamps in whole milliseconds or nanoseconds make a 30 fps spacing a
  // little short (33,333,333 ns): 1/64 of slack keeps 8K30 at 4 cores' worth.
  const uint64_t rate = pixelsPerSecond - pixelsPerSecond / 64;
  if (rate <= kOneCorePixelsPerSecond) return 1;
  // Rounds up: 4K60 less the slack is 489,888,000, giving 1 + 1 = 2 cores.
  const uint64_t cores = (rate - 1) / kOneCorePixelsPerSecond + 1;
  return uint32_t(std::min<uint64_t>(cores, kMostDecodeThreads));
}

DecodeThreadBudget& DecodeThreadBudget::ForProcess() {
  // hardware_concurrency may return 0; without the max, the subtraction would wrap.
  static DecodeThreadBudget budget(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return budget;
}

uint32_t DecodeThreadBudget::Take(uint32_t wanted) {
  if (wanted <= 1) return 1;
  uint32_t available = m_available.load();
  uint32_t extra = 0;
  do {
    // A failed exchange reloads available, so the share is worked out afresh.
    extra = std::min(wanted - 1, available);
  } while (extra && !m_available.compare_exchange_weak(available, available - extra));
  return 1 + extra;
}

void DecodeThreadBudget::GiveBack(uint32_t threads) {
  if (threads > 1) m_available.fetch_add(threads - 1);
}

uint32_t DecodeThreadLease::Take(DecodeThreadBudget& budget, uint64_t pixelsPerSecond) {
  Release();
  m_budget = &budget;
  m_threads = budget.Take(DecodeThreadsFor(pixelsPerSecond));
  return m_threads;
}

void DecodeThreadLease::Release() {
  if (m_budget) m_budget->GiveBack(m_threads);
  m_budget = nullptr;
  m_threads = 1;
}
