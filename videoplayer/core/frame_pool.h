// The pool pattern of the decoders: a free list of frames made earlier,
// guarded by the owner's m_poolMutex (one mutex may guard several lists).
// Acquire is called only by the owner's producing thread; Return by whichever
// thread releases a frame. `allocate` runs without the lock. The list never
// shrinks while the owner lives; the owner calls FreeAll after its queues are
// gone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/kiv_mutex.h"
#include "runtime/trackable_container.h"

template <class T>
class FramePool {
 public:
  // `listName` names the free list's tracked storage; `mutex` is the owner's.
  FramePool(KivMutex& mutex, const char* listName) : m_mutex(mutex), m_free(listName) {}
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool() { FreeAll(); }

  // The newest free frame for which `matches(frame)` holds, taken out of the
  // list, else `allocate()` (which may return null). A reused frame still
  // holds the header of its last use.
  template <class Match, class Allocate>
  T* Acquire(Match matches, Allocate allocate) {
    {
      KivLock lock(m_mutex);
      for (size_t i = m_free.size(); i-- > 0;) {
        T* frame = m_free[i];
        if (matches(frame)) {
          m_free.erase(m_free.begin() + ptrdiff_t(i));
          return frame;
        }
      }
    }
    // Outside the lock: a new frame can be megabytes, and whoever gives a
    // frame back meanwhile (the script thread too) must not wait for it.
    return allocate();
  }

  // Back to the end of the list; freed instead when the list cannot grow.
  void Return(T* frame) {
    KivLock lock(m_mutex);
    if (!m_free.TryPushBack(frame)) KIVFreeWithTracking(frame);
  }

  void FreeAll() {
    KivLock lock(m_mutex);
    for (T* frame : m_free) KIVFreeWithTracking(frame);
    m_free.clear();
  }

  size_t FreeCount() {
    KivLock lock(m_mutex);
    return m_free.size();
  }

 private:
  KivMutex& m_mutex;
  TrackableContainer<T*> m_free GUARDED_BY(m_mutex);  // oldest first
};

// How many frames of `frameBytes` a pooled queue holds: as many as fit in
// `budgetBytes`, but at least `least` and at most `most`. The pool of a
// queue's frames grows to its depth plus what the threads at either end hold,
// so large pictures get shorter queues and the memory of a player stays near
// the budget whatever the picture size, while small pictures keep the full
// depth that rides out a slow decode.
constexpr uint32_t PooledQueueDepth(size_t frameBytes, size_t budgetBytes, uint32_t least,
                                    uint32_t most) {
  const size_t fit = frameBytes ? budgetBytes / frameBytes : most;
  return fit < least ? least : fit > most ? most : uint32_t(fit);
}
