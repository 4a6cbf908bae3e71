// The bounded first-in first-out queue through which every frame passes from
// one thread to another, with exactly one producer thread and one consumer
// thread per queue (the owner may also Flush and Stop from a third).
//
// Push blocks while the queue is full, Pop while it is empty. Stop ends the
// stream: frames pushed afterwards are released at once and the consumer
// drains what is left, then gets an empty handle. Flush releases everything
// and reopens the queue. Entries are owning handles (frame_handle.h).
//
// What grew on the queue lives beside it, each in a file of its own: the
// bound, a count or a span of timestamps (queue_bound.h); the refill mark
// that lets a producer sleep until the queue is down to it (refill_mark.h);
// the consumer's loan of the front frame (lent_frame.h); and the waits a
// stage makes besides Push and Pop (queue_waits.h), built on the two
// semaphores this class keeps, one per side.
//
// Lock order: the queue's m_mutex may be held while an owner takes its pool
// mutex, never the reverse.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "runtime/kiv_mutex.h"
#include "videoplayer/core/frame_handle.h"
#include "videoplayer/core/lent_frame.h"
#include "videoplayer/core/media_time.h"
#include "videoplayer/core/queue_bound.h"
#include "videoplayer/core/refill_mark.h"

// A queue as one of its threads finds it, read under its lock: what the
// waits of queue_waits.h test.
struct QueueState {
  uint32_t entries;  // in the queue, the lent frame not counted
  bool lent;         // a frame is out on loan
  bool stopped;
  uint64_t flushes;
};

template <class T>
class FrameQueue {
 public:
  using Handle = FrameHandle<T>;

  // Count-bounded. `owner` takes released pooled frames back; may be null.
  explicit FrameQueue(uint32_t limit, FrameOwner<T>* owner = nullptr) : m_bound(limit), m_owner(owner) {}
  // Span-bounded: full once newest - oldest timestamp reaches the limit.
  explicit FrameQueue(SpanLimit limit, FrameOwner<T>* owner = nullptr) : m_bound(limit), m_owner(owner) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;
  // No thread may be inside the queue; remaining frames are released.
  ~FrameQueue() {
    while (!m_frames.empty()) m_frames.pop_front();
    m_loan.frame.Reset();
  }

  // Producer thread. Takes ownership of `frame` in every outcome; blocks
  // while the queue is full and open.
  void Push(T* frame) { PushIf(frame, nullptr); }

  // Push, unless the queue has been flushed since Flushes() read `flushes`:
  // then the frame is released and the result is false. A producer that
  // cannot tell its own output from before a seek (the frames it already
  // held when the consumer's side flushed) uses it to keep them out.
  bool PushUnlessFlushed(T* frame, uint64_t flushes) { return PushIf(frame, &flushes); }

  // How many times the queue has been flushed.
  uint64_t Flushes() {
    KivLock lock(m_mutex);
    return m_flushes;
  }

  // Consumer thread. The oldest frame, or an empty handle once the queue is
  // stopped and drained.
  Handle Pop() {
    for (;;) {
      m_mutex.Lock();
      if (!m_frames.empty()) {
        bool wake = false;
        Handle front = TakeFront(&wake);
        m_mutex.Unlock();
        if (wake) m_notFull.Signal();
        return front;
      }
      if (m_stopped) {
        m_mutex.Unlock();
        return Handle();
      }
      m_mutex.Unlock();
      m_notEmpty.Wait();
    }
  }

  // Consumer thread: the oldest frame, or an empty handle at once when the
  // queue is empty. For a consumer that must never wait (the script thread).
  Handle TryPop() {
    bool wake = false;
    m_mutex.Lock();
    Handle front = m_frames.empty() ? Handle() : TakeFront(&wake);
    m_mutex.Unlock();
    if (wake) m_notFull.Signal();
    return front;
  }

  // Consumer thread: TryPop for a frame the caller has no use for. It goes
  // back to its owner before the producer is woken, so that a producer that
  // makes its next frame at once finds this one in its pool instead of
  // allocating another. False when the queue was empty.
  bool DropFront() {
    m_mutex.Lock();
    if (m_frames.empty()) {
      m_mutex.Unlock();
      return false;
    }
    Handle front = std::move(m_frames.front());
    m_frames.pop_front();
    const bool wake = m_refill.WakesProducerAt(m_bound.Measure(m_frames));
    m_mutex.Unlock();
    front.Reset();
    if (wake) m_notFull.Signal();
    return true;
  }

  // The timestamp of the frame `index` places behind the front, read under
  // the lock, so that a flush from another thread cannot release the frame
  // while it is read. False when there is no such frame.
  bool PeekTimestamp(uint32_t index, MediaTime* timestamp) {
    KivLock lock(m_mutex);
    if (index >= m_frames.size()) return false;
    *timestamp = FrameTimestamp(m_frames[index].Get());
    return true;
  }

  // Whether the frame `index` places behind the front passes `test`, which
  // runs under the lock as PeekTimestamp reads: for a thread other than the
  // consumer. False when there is no such frame.
  template <class Test>
  bool PeekMatches(uint32_t index, Test test) {
    KivLock lock(m_mutex);
    return index < m_frames.size() && test(*m_frames[index].Get());
  }

  // Consumer thread only: the frame `index` places behind the front, still
  // owned by the queue; valid until the consumer pops it or a Flush drops it.
  T* Peek(uint32_t index) {
    KivLock lock(m_mutex);
    return index < m_frames.size() ? m_frames[index].Get() : nullptr;
  }

  uint32_t Count() {
    KivLock lock(m_mutex);
    return uint32_t(m_frames.size());
  }

  // Full also while a producer sleeps until the refill mark (refill_mark.h).
  bool IsFull() {
    KivLock lock(m_mutex);
    return m_stopped || !m_bound.HasRoom(m_frames, bool(m_loan.frame)) || m_refill.HoldsQueueFull();
  }

  void Stop() {
    m_mutex.Lock();
    m_stopped = true;
    m_mutex.Unlock();
    Signal();
  }

  bool IsStopped() {
    KivLock lock(m_mutex);
    return m_stopped;
  }

  // Releases every frame (under the lock, so a consumer never sees half a
  // flush) and reopens the queue. Returns Flushes() as of this flush.
  uint64_t Flush() {
    m_mutex.Lock();
    m_frames.clear();
    m_stopped = false;
    m_refill.Unpark();  // woken below; an empty queue is not full
    uint64_t flushes = ++m_flushes;
    if (m_flushListener) m_flushListener->Signal();
    m_mutex.Unlock();
    Signal();
    return flushes;
  }

  // Consumer: every Flush from now on also signals `semaphore` (null: none
  // any more), for a consumer that sleeps on a semaphore of its own while it
  // waits for something besides the queue, and must see a flush at once.
  // The signal is given under the queue's lock, so once this returns no
  // Flush touches a semaphore it replaced.
  void SignalOnFlush(KivSemaphore* semaphore) {
    KivLock lock(m_mutex);
    m_flushListener = semaphore;
  }

  // Wakes the thread blocked in this queue so that it re-tests; an owner
  // that is shutting its consumer down calls it after setting its stop flag.
  void Wake() { Signal(); }

  // The waits of queue_waits.h, one per side: when `test` holds for the
  // queue as it is now, sleeps once on the side's signal (the consumer's:
  // a Push, a Stop, a Flush, a Wake; the producer's: a pop down to the
  // refill mark, a Stop, a Flush, a Wake), for at most `milliseconds` of
  // real time. True when it slept and was woken, so that the caller tests
  // again; false when `test` did not hold or the time ran out.
  static constexpr uint32_t kNoTimeLimit = ~0u;
  template <class Test>
  bool WaitOnConsumerSide(Test test, uint32_t milliseconds = kNoTimeLimit) {
    return WaitOn(m_notEmpty, test, milliseconds);
  }
  template <class Test>
  bool WaitOnProducerSide(Test test) {
    return WaitOn(m_notFull, test, kNoTimeLimit);
  }

  // Count-bounded queues: the owner before the threads start, or the
  // producer between its pushes. A lower limit than the queue holds lets the
  // consumer drain it down to the new limit before the next push goes in.
  void SetLimit(uint32_t limit) {
    KivLock lock(m_mutex);
    m_bound.SetCount(limit);
  }
  // Span-bounded queues, on the same terms as SetLimit.
  void SetSpanLimit(SpanLimit span) {
    KivLock lock(m_mutex);
    m_bound.SetSpan(span);
  }
  // The count bound now.
  uint32_t Limit() {
    KivLock lock(m_mutex);
    return m_bound.Count();
  }
  // Only before the queue's threads start: the refill mark (refill_mark.h)
  // of a count-bounded queue, in entries, and of a span-bounded one, in
  // nanoseconds of span.
  void SetRefillMark(uint32_t mark) { SetRefillLevel(int64_t(mark)); }
  void SetRefillSpan(int64_t nanoseconds) { SetRefillLevel(nanoseconds); }

  // For tests: how many threads are blocked in the queue (Push, Pop and the
  // waits of queue_waits.h) now.
  uint32_t WaitersForTesting() {
    return m_notEmpty.WaitersForTesting() + m_notFull.WaitersForTesting();
  }

 private:
  friend class LentFrame<T>;

  bool PushIf(T* frame, const uint64_t* flushes) {
    for (;;) {
      m_mutex.Lock();
      m_refill.Unpark();
      if (m_stopped || (flushes && *flushes != m_flushes)) {
        m_mutex.Unlock();
        Handle(frame, m_owner).Reset();
        m_notEmpty.Signal();
        return false;
      }
      if (m_bound.HasRoom(m_frames, bool(m_loan.frame))) {
        m_frames.emplace_back(frame, m_owner);
        m_mutex.Unlock();
        m_notEmpty.Signal();
        return true;
      }
      m_refill.Park();
      m_mutex.Unlock();
      m_notFull.Wait();
    }
  }

  // Pop and TryPop: the front entry; `*wake` tells whether the queue is
  // down to its refill mark, so that the producer is to be woken once the
  // lock is let go.
  Handle TakeFront(bool* wake) REQUIRES(m_mutex) {
    Handle front = std::move(m_frames.front());
    m_frames.pop_front();
    *wake = m_refill.WakesProducerAt(m_bound.Measure(m_frames));
    return front;
  }

  // LentFrame: takes the front frame out of the queue for reading (see
  // lent_frame.h). Null when the queue is empty. One frame at a time.
  T* Lend() {
    KivLock lock(m_mutex);
    if (m_frames.empty()) return nullptr;
    m_loan.frame = std::move(m_frames.front());
    m_frames.pop_front();
    m_loan.atFlush = m_flushes;
    return m_loan.frame.Get();
  }

  // Puts the lent frame back at the front; when the queue was flushed while
  // it was out, the frame is from before that flush and is released instead.
  void GiveBack() {
    Handle stale;
    m_mutex.Lock();
    if (m_loan.atFlush == m_flushes) {
      m_frames.push_front(std::move(m_loan.frame));
    } else {
      stale = std::move(m_loan.frame);
    }
    m_mutex.Unlock();
    if (stale) Signal();  // its place in the bound is free again
  }

  void SetRefillLevel(int64_t level) {
    KivLock lock(m_mutex);
    m_refill.Set(level);
  }

  template <class Test>
  bool WaitOn(KivSemaphore& side, Test test, uint32_t milliseconds) {
    m_mutex.Lock();
    const bool wait = test(QueueState{uint32_t(m_frames.size()), bool(m_loan.frame), m_stopped, m_flushes});
    m_mutex.Unlock();
    if (!wait) return false;
    return milliseconds == kNoTimeLimit ? side.Wait() : side.WaitFor(milliseconds);
  }

  // Wakes whichever side waits.
  void Signal() {
    m_notEmpty.Signal();
    m_notFull.Signal();
  }

  std::deque<Handle> m_frames GUARDED_BY(m_mutex);  // oldest at the front
  FrameLoan<T> m_loan GUARDED_BY(m_mutex);          // the frame out on LentFrame
  KivMutex m_mutex{"FrameQueue", "m_mutex"};
  // One semaphore per side. A single one shared by producer and consumer
  // deadlocks: a consumer that found the queue empty but has not started
  // waiting lets the producer fill the queue and take the consumer's wake-up
  // itself, and then both wait.
  KivSemaphore m_notEmpty;  // the consumer waits on it: Push, Stop, Flush, Wake
  KivSemaphore m_notFull;   // the producer waits on it: a pop at the refill mark, Stop, Flush, Wake
  bool m_stopped GUARDED_BY(m_mutex) = false;
  uint64_t m_flushes GUARDED_BY(m_mutex) = 0;
  QueueBound<T> m_bound GUARDED_BY(m_mutex);
  RefillMark m_refill GUARDED_BY(m_mutex);
  KivSemaphore* m_flushListener GUARDED_BY(m_mutex) = nullptr;  // see SignalOnFlush
  FrameOwner<T>* const m_owner;                                  // stamped into every entry at Push
};
