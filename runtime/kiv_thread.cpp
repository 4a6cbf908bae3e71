/*
 * Runs a function on a new pthread by way of a heap record that says what to call. A constructor
 * fills the record and Launch passes it to pthread_create; from then on the new thread owns it,
 * and Entry calls it, frees it and counts itself out. g_running spans that whole life, so the idle
 * test can compare it with the number of threads waiting or asleep.
 */
#include "runtime/kiv_thread.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/kiv_mutex.h"

namespace {
std::atomic<uint32_t> g_nextThreadId{1};
std::atomic<uint32_t> g_running{0};  // started and not yet returned

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "KivThread: %s\n", what);
  std::abort();
}
}  // namespace

KivThread::KivThread(void (*function)(void*), void* argument) {
  auto* record = static_cast<FunctionStart*>(
      KIVMallocWithTracking(sizeof(FunctionStart), "KivThread::params", "KivThread", 97));
  if (!record) return;
  record->run = &FunctionStart::Run;
  record->function = function;
  record->argument = argument;
  Launch(record);
}

void KivThread::Launch(Start* record) {
  m_threadId = 0;
  g_running.fetch_add(1);  // before it runs, so that it is never seen waiting before it is counted
  // If creation fails, Entry never runs, so the count and the record are both undone here.
  if (pthread_create(&m_handle, nullptr, &KivThread::Entry, record) != 0) {
    g_running.fetch_sub(1);
    KIVFreeWithTracking(record);
    return;
  }
  m_joinable = true;
  // The new thread may already be running by now, so its function cannot rely on this id being
  // set.
  m_threadId = g_nextThreadId++;
}

void* KivThread::Entry(void* raw) {
  auto* record = static_cast<Start*>(raw);
  vell::CountSleepsOfThisThread();
  record->run(record);
  KIVFreeWithTracking(record);
  g_running.fetch_sub(1);
  return nullptr;
}

void KivWorkerStartedForTesting() { g_running.fetch_add(1); }
void KivWorkerEndedForTesting() { g_running.fetch_sub(1); }

bool KivWorkersIdleForTesting() {
  const uint32_t running = g_running.load();
  const uint32_t waiting = KivSemaphoreWaitersForTesting() + vell::ThreadsAsleepForTesting();
  // The second load rejects a sum taken while a worker started or ended.
  return waiting >= running && g_running.load() == running;
}

KivThread::KivThread(KivThread&& other) noexcept
    : m_handle(other.m_handle), m_joinable(other.m_joinable), m_threadId(other.m_threadId) {
  // The handle stays behind in `other`, but with m_joinable false neither Join nor the destructor
  // acts on it.
  other.m_joinable = false;
  other.m_threadId = 0;
}

KivThread& KivThread::operator=(KivThread&& other) noexcept {
  if (this == &other) return *this;
  if (m_joinable) Fatal("move into a joinable thread");
  m_handle = other.m_handle;
  m_joinable = other.m_joinable;
  m_threadId = other.m_threadId;
  other.m_joinable = false;
  other.m_threadId = 0;
  return *this;
}

KivThread::~KivThread() {
  if (m_joinable) Fatal("destroyed while joinable");
}

bool KivThread::Join() {
  if (!m_joinable) return false;
  int result = pthread_join(m_handle, nullptr);
  // Cleared even when pthread_join fails, so the destructor does not abort afterwards.
  m_joinable = false;
  m_threadId = 0;
  return result == 0;
}

void KivThreadYieldToWaker() {
  // A batch thread is never given the processor by a wake-up alone.
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}
