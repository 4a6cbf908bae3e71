#include "runtime/kiv_mutex.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<uint32_t> g_semaphoreWaiters{0};
}  // namespace

uint32_t KivSemaphoreWaitersForTesting() { return g_semaphoreWaiters.load(); }

KivMutex::KivMutex(const char* className, const char* memberName, int spinCount)
    : m_spinCount(spinCount), m_className(className), m_memberName(memberName) {
  KivRegisterMutex(this, className, memberName);
}

void KivMutex::Lock() {
  for (int i = 0; i < m_spinCount; ++i) {
    if (m_mutex.try_lock()) return;
  }
  if (m_mutex.try_lock()) return;
  m_waiters.fetch_add(1);
  m_mutex.lock();
  m_waiters.fetch_sub(1);
}

bool KivSemaphore::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_count > 0) {
    m_count = 0;
    return true;
  }
  const uint64_t ticket = m_nextTicket++;
  g_semaphoreWaiters.fetch_add(1);  // until the Signal that grants it
  m_cv.wait(lock, [&] { return m_grantedUpTo > ticket; });
  return true;
}

bool KivSemaphore::WaitFor(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_count > 0) {
    m_count = 0;
    return true;
  }
  const uint64_t ticket = m_nextTicket++;
  g_semaphoreWaiters.fetch_add(1);
  auto granted = [&] { return m_grantedUpTo > ticket; };
  if (m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), granted)) return true;
  if (ticket + 1 == m_nextTicket) {
    m_nextTicket--;  // nobody behind it: the next Signal goes to the next waiter, or is kept
    g_semaphoreWaiters.fetch_sub(1);
    return false;
  }
  // Withdrawing a ticket others queued behind would hand its signal to
  // nobody; it is waited for instead.
  m_cv.wait(lock, granted);
  return true;
}

uint32_t KivSemaphore::WaitersForTesting() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return uint32_t(m_nextTicket - m_grantedUpTo);
}

void KivSemaphore::Signal() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_grantedUpTo < m_nextTicket) {
      m_grantedUpTo++;  // straight to the oldest waiter
      g_semaphoreWaiters.fetch_sub(1);
    } else {
      m_count = 1;  // nobody waits: keep one signal, lose the rest
      return;
    }
  }
  m_cv.notify_all();
}
