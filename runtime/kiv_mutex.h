// Named recursive locks, binary semaphores and interlocked words: the only
// synchronisation the module uses. There are no condition variables in the
// module; a blocking hand-off is a KivMutex paired with a KivSemaphore.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/kiv_host.h"
#include "runtime/thread_annotations.h"

// Recursive for its holder: each Lock needs its own Unlock. Registered with
// the host once, at construction, under its owner's class and member names
// (static text).
class CAPABILITY("mutex") KivMutex {
 public:
  KivMutex(const char* className, const char* memberName, int spinCount = 0);
  KivMutex(const KivMutex&) = delete;
  KivMutex& operator=(const KivMutex&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE() { m_mutex.unlock(); }
  const char* ClassName() const { return m_className; }
  const char* MemberName() const { return m_memberName; }

  // For tests that must know another thread is blocked in Lock: how many
  // threads wait for the mutex now.
  uint32_t WaitersForTesting() const { return m_waiters.load(); }

 private:
  std::recursive_mutex m_mutex;
  std::atomic<uint32_t> m_waiters{0};  // counted on the blocking path only
  int m_spinCount;
  const char* m_className;
  const char* m_memberName;
};

class SCOPED_CAPABILITY KivLock {
 public:
  explicit KivLock(KivMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~KivLock() RELEASE() { m_mutex.Unlock(); }
  KivLock(const KivLock&) = delete;
  KivLock& operator=(const KivLock&) = delete;

 private:
  KivMutex& m_mutex;
};

// Count starts at 0 and never exceeds 1: a Signal given while the count is 1
// is lost. Waiters therefore re-test their condition after every wake.
//
// A Signal given while threads wait is handed to the longest waiting one,
// never left for a thread that starts waiting later: a wake-up given to a
// waiter is never taken by a latecomer. The module gives each semaphore one
// waiting thread at a time (a frame queue has one per side, the parser's
// reader its own wake-up), so no signal is ever meant for anyone but the
// thread that takes it.
class KivSemaphore {
 public:
  KivSemaphore() = default;
  KivSemaphore(const KivSemaphore&) = delete;
  KivSemaphore& operator=(const KivSemaphore&) = delete;

  bool Wait();
  // Wait for at most `milliseconds` of real time: true when signalled, false
  // when the time ran out first, for a waiter that must also look at
  // something no Signal tells it of. A waiter that times out leaves the
  // queue of waiters; one with other threads waiting behind it (no
  // semaphore of the module has two) waits on for its own signal instead.
  bool WaitFor(uint32_t milliseconds);
  void Signal();

  // For tests that must know another thread is blocked in Wait before they
  // go on: how many threads wait now.
  uint32_t WaitersForTesting();

 private:
  std::mutex m_mutex;  // the semaphore's own state, nothing more
  std::condition_variable m_cv;
  int m_count = 0;              // guarded by m_mutex; 0 or 1
  uint64_t m_nextTicket = 0;    // guarded by m_mutex; tickets of waiters, in order
  uint64_t m_grantedUpTo = 0;   // guarded by m_mutex; waiters below this may return
};

// For KivWorkersIdleForTesting: the threads waiting in any KivSemaphore now.
// A signalled waiter stops counting at the Signal, not when it wakes, so
// that a thread that signals another and then waits is never seen waiting
// beside the one it woke.
uint32_t KivSemaphoreWaitersForTesting();

// Sequentially consistent reads and writes of 32-bit words shared without a lock.
// A read writes nothing: a sequentially consistent load, which takes its
// place in the one order of every interlocked and sequentially consistent
// operation as the writes do.
inline int32_t KivInterlockedRead(const int32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
// Returns the previous value.
inline int32_t KivInterlockedWrite(int32_t* word, int32_t value) {
  return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}
// Writes `value` only if the word holds `expected`; returns whether it did.
inline bool KivInterlockedCompareExchange(int32_t* word, int32_t expected, int32_t value) {
  return __atomic_compare_exchange_n(word, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
