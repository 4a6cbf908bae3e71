// Compiled by clang with -Wthread-safety, never linked: each case but
// `locked` touches a guarded field without its mutex, and the build of that
// case must fail (CMakeLists.txt beside this file).
#include "runtime/kiv_mutex.h"

class Counter {
 public:
  void Add() {
#if defined(VP_CASE_LOCKED)
    KivLock lock(m_mutex);
    AddLocked();
#elif defined(VP_CASE_UNLOCKED_WRITE)
    m_count++;
#elif defined(VP_CASE_UNLOCKED_CALL)
    AddLocked();
#elif defined(VP_CASE_AFTER_SCOPE)
    {
      KivLock lock(m_mutex);
    }
    m_count++;
#endif
  }

 private:
  void AddLocked() REQUIRES(m_mutex) { m_count++; }

  KivMutex m_mutex{"Counter", "m_mutex"};
  int m_count GUARDED_BY(m_mutex) = 0;
};

int main() {
  Counter counter;
  counter.Add();
}
