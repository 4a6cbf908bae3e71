// A movable owner of one worker thread. Owners Join before the object dies;
// destroying or overwriting a joinable thread is a programming error and
// terminates the process.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "runtime/kiv_host.h"

// Called on a thread that does background work for another one which wakes
// it (a teardown the script thread hands over): from here on its wake-ups
// never preempt the thread that woke it, which keeps its core until the
// scheduler's next turn. It gets the same share of the processor. A no-op
// where the OS refuses.
void KivThreadYieldToWaker();

// For tests that must know when the module's workers have nothing left to
// do (the playback sweep settles on it): true while every KivThread that
// runs waits in a KivSemaphore, or sleeps in KivThreadSleep. A thread blocked
// in Wait runs again only when another thread signals it, so once all of
// them wait nothing moves until the caller acts; one that sleeps (a poll, a
// timed wait) wakes by itself, but only to look at what a waiting thread
// cannot change. A snapshot: the caller re-tests after it acts.
bool KivWorkersIdleForTesting();
// A test's own thread that stands in for a worker counts too: its starter
// calls Started before it starts it, the thread calls
// vell::CountSleepsOfThisThread first and Ended as its last step.
void KivWorkerStartedForTesting();
void KivWorkerEndedForTesting();

class KivThread {
 public:
  KivThread() = default;
  // Starts `function(argument)` at once. If the start record cannot be
  // allocated or the OS refuses the thread, the object stays empty and the
  // function never runs.
  KivThread(void (*function)(void*), void* argument);
  template <class C>
  KivThread(void (C::*member)(), C* object) {
    auto* record = static_cast<MemberStart<C>*>(
        KIVMallocWithTracking(sizeof(MemberStart<C>), "KivThread::params", "KivThread", 97));
    if (!record) return;
    record->run = &MemberStart<C>::Run;
    record->member = member;
    record->object = object;
    Launch(record);
  }
  KivThread(KivThread&& other) noexcept;
  KivThread& operator=(KivThread&& other) noexcept;
  KivThread(const KivThread&) = delete;
  KivThread& operator=(const KivThread&) = delete;
  ~KivThread();

  bool Joinable() const { return m_joinable; }
  // Waits for the thread without a time limit and empties the object; false
  // when it was empty.
  bool Join();
  uint32_t ThreadId() const { return m_threadId; }

 private:
  // The start record: tracked, trivially destructible, freed by the thread.
  struct Start {
    void (*run)(Start*);
  };
  struct FunctionStart : Start {
    void (*function)(void*);
    void* argument;
    static void Run(Start* s) {
      auto* f = static_cast<FunctionStart*>(s);
      f->function(f->argument);
    }
  };
  template <class C>
  struct MemberStart : Start {
    void (C::*member)();
    C* object;
    static void Run(Start* s) {
      auto* m = static_cast<MemberStart*>(s);
      (m->object->*m->member)();
    }
  };

  void Launch(Start* record);
  static void* Entry(void* record);

  pthread_t m_handle{};
  bool m_joinable = false;
  uint32_t m_threadId = 0;
};
