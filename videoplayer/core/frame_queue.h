// The bounded first-in first-out queue through which every frame passes from
// one thread to another, with exactly one producer thread and one consumer
// thread per queue (the owner may also Flush and Stop from a third).
//
// Two bounds: a count of entries, or (for the encoded audio queue) a span of
// timestamps between the newest and the oldest entry. Push blocks while the
// queue is full, Pop while it is empty. Stop ends the stream: frames pushed
// afterwards are released at once and the consumer drains what is left, then
// gets an empty handle. Flush releases everything and reopens the queue.
//
// Entries are owning handles. A pooled frame goes back to its FrameOwner (or
// is freed when the queue has none); an encoded frame is destroyed. Lock
// order: the queue's m_mutex may be held while an owner takes its pool mutex,
// never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <type_traits>
#include <utility>

#include "runtime/kiv_memory.h"
#include "runtime/kiv_mutex.h"
#include "videoplayer/core/media_time.h"

class IEncodedFrame;
MediaTime EncodedFrameTimestamp(const IEncodedFrame* frame);

// Takes pooled frames back. Called on whichever thread releases a frame.
template <class T>
class FrameOwner {
 public:
  virtual void ReturnFrame(T* frame) = 0;

 protected:
  ~FrameOwner() = default;
};

// Releasing pooled frames: back to the owner, or freed when there is none.
template <class T>
struct FrameRelease {
  static void Release(T* frame, FrameOwner<T>* owner) {
    if (owner) {
      owner->ReturnFrame(frame);
    } else {
      KIVFreeWithTracking(frame);
    }
  }
};

// Encoded frames have no pool: releasing one destroys it.
template <>
struct FrameRelease<IEncodedFrame> {
  static void Release(IEncodedFrame* frame, FrameOwner<IEncodedFrame>*);
};

// Where a handle remembers its owner: pooled frames carry one, encoded frames
// do not, so an encoded entry is a single pointer.
template <class T>
struct FrameOwnerSlot {
  explicit FrameOwnerSlot(FrameOwner<T>* owner = nullptr) : m_owner(owner) {}
  FrameOwner<T>* Owner() const { return m_owner; }
  FrameOwner<T>* m_owner;
};
template <>
struct FrameOwnerSlot<IEncodedFrame> {
  explicit FrameOwnerSlot(FrameOwner<IEncodedFrame>* = nullptr) {}
  FrameOwner<IEncodedFrame>* Owner() const { return nullptr; }
};

// A move-only owning handle of one frame; empty handles mean "no frame".
template <class T>
class FrameHandle : private FrameOwnerSlot<T> {
  using Slot = FrameOwnerSlot<T>;

 public:
  FrameHandle() = default;
  FrameHandle(T* frame, FrameOwner<T>* owner) : Slot(owner), m_frame(frame) {}
  FrameHandle(FrameHandle&& other) noexcept : Slot(other), m_frame(std::exchange(other.m_frame, nullptr)) {}
  FrameHandle& operator=(FrameHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      static_cast<Slot&>(*this) = other;
      m_frame = std::exchange(other.m_frame, nullptr);
    }
    return *this;
  }
  FrameHandle(const FrameHandle&) = delete;
  FrameHandle& operator=(const FrameHandle&) = delete;
  ~FrameHandle() { Reset(); }

  T* Get() const { return m_frame; }
  T* operator->() const { return m_frame; }
  explicit operator bool() const { return m_frame != nullptr; }
  // Gives the frame up without releasing it.
  T* Detach() { return std::exchange(m_frame, nullptr); }
  void Reset() {
    if (m_frame) FrameRelease<T>::Release(std::exchange(m_frame, nullptr), this->Owner());
  }

 private:
  T* m_frame = nullptr;
};

// The span bound of the encoded audio queue, in nanoseconds.
struct SpanLimit {
  int64_t nanoseconds;
};

template <class T>
class FrameQueue {
 public:
  using Handle = FrameHandle<T>;

  // Count-bounded. `owner` takes released pooled frames back; may be null.
  explicit FrameQueue(uint32_t limit, FrameOwner<T>* owner = nullptr)
      : m_spanBounded(false), m_limit(limit), m_owner(owner) {}
  // Span-bounded: full once newest - oldest timestamp reaches the limit.
  explicit FrameQueue(SpanLimit limit, FrameOwner<T>* owner = nullptr)
      : m_spanBounded(true), m_limit(limit.nanoseconds), m_owner(owner) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;
  // No thread may be inside the queue; remaining frames are released.
  ~FrameQueue() {
    while (!m_frames.empty()) m_frames.pop_front();
    m_lent.Reset();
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
        Handle front = std::move(m_frames.front());
        m_frames.pop_front();
        const bool refill = IsAtRefillMark();
        m_mutex.Unlock();
        if (refill) m_notFull.Signal();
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
    m_mutex.Lock();
    if (m_frames.empty()) {
      m_mutex.Unlock();
      return Handle();
    }
    Handle front = std::move(m_frames.front());
    m_frames.pop_front();
    const bool refill = IsAtRefillMark();
    m_mutex.Unlock();
    if (refill) m_notFull.Signal();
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
    const bool refill = IsAtRefillMark();
    m_mutex.Unlock();
    front.Reset();
    if (refill) m_notFull.Signal();
    return true;
  }

  // The timestamp of the frame `index` places behind the front, read under
  // the lock, so that a flush from another thread cannot release the frame
  // while it is read. False when there is no such frame.
  bool PeekTimestamp(uint32_t index, MediaTime* timestamp) {
    KivLock lock(m_mutex);
    if (index >= m_frames.size()) return false;
    *timestamp = TimestampOf(m_frames[index].Get());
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

  // Consumer thread: takes the front frame out of the queue for reading, so
  // that a Flush on another thread cannot release it meanwhile (the video
  // decoder flushes its own picture queue after a seek). Until GiveBack the
  // frame still counts against the bound, and Peek and Pop see the frames
  // behind it. Null when the queue is empty. One frame at a time; use
  // LentFrame rather than calling these two directly.
  T* Lend() {
    KivLock lock(m_mutex);
    if (m_frames.empty()) return nullptr;
    m_lent = std::move(m_frames.front());
    m_frames.pop_front();
    m_lentAtFlush = m_flushes;
    return m_lent.Get();
  }

  // Puts the lent frame back at the front; when the queue was flushed while
  // it was out, the frame is from before that flush and is released instead.
  void GiveBack() {
    Handle stale;
    m_mutex.Lock();
    if (m_lentAtFlush == m_flushes) {
      m_frames.push_front(std::move(m_lent));
    } else {
      stale = std::move(m_lent);
    }
    m_mutex.Unlock();
    if (stale) Signal();  // its place in the bound is free again
  }

  // Full also while a producer that found the queue full sleeps until the
  // refill mark: it has filled the queue as far as it will, and whoever waits
  // for a full queue (the controller's buffering) must not wait for a refill
  // that only comes at the mark.
  bool IsFull() {
    KivLock lock(m_mutex);
    return m_stopped || !HasRoom() || (HasRefillMark() && m_producerParked);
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
    m_producerParked = false;  // woken below; an empty queue is not full
    uint64_t flushes = ++m_flushes;
    if (m_flushListener) m_flushListener->Signal();
    m_mutex.Unlock();
    Signal();
    return flushes;
  }

  // Consumer thread, after Pop reported the end: blocks while the queue is
  // stopped and drained, until a Flush reopens it or someone calls Wake. It
  // may return early; callers re-test the queue and their own stop flag.
  // This is how a decoder stays able to serve a seek after its input ended
  // without spinning on a Pop that returns at once.
  void WaitWhileEnded() {
    m_mutex.Lock();
    bool ended = m_stopped && m_frames.empty();
    m_mutex.Unlock();
    if (ended) m_notEmpty.Wait();
  }

  // Consumer thread: blocks while the queue is open and empty, until a
  // Push, a Stop, a Flush or a Wake. It may return early; callers re-test
  // the queue and their own stop flag. For a consumer that takes with
  // TryPop and must also end on a stop of its own (a sink's thread), which
  // its owner signals with Wake.
  void WaitWhileEmpty() {
    m_mutex.Lock();
    bool empty = !m_stopped && m_frames.empty();
    m_mutex.Unlock();
    if (empty) m_notEmpty.Wait();
  }

  // Producer thread: blocks while the open queue holds `count` frames or
  // more (a lent one included), as Push blocks while the queue is full, for a
  // producer that holds itself to a tighter bound than the queue's own for a
  // while, or that waits for room before it makes the next frame rather than
  // hold a finished one in a blocked Push. Returns once the consumer has
  // taken enough, or the queue is stopped or flushed.
  void WaitForRoomBelow(uint32_t count) {
    for (;;) {
      m_mutex.Lock();
      bool wait = !m_stopped && m_frames.size() + (m_lent ? 1 : 0) >= count;
      m_mutex.Unlock();
      if (!wait) return;
      m_notFull.Wait();
    }
  }

  // Consumer thread, after Pop reported the end: true once the queue has
  // been reopened, false once `stop` is set (its owner sets it, then calls
  // Wake). A decoder whose input ended stays able to serve a seek this way:
  // the parser then flushes the input (which reopens it) and queues a flush
  // marker. A stopped queue that holds frames also counts, in case the
  // reopening was followed by a new end before the thread looked, and so
  // does a flush since `flushes` (read before the Pop that found the end)
  // that was stopped again at once (a seek that delivers nothing): the
  // decoder's outputs must then stop again after the controller's flush.
  bool WaitUntilReopened(const std::atomic<bool>& stop, uint64_t flushes) {
    while (!stop.load()) {
      if (Count() > 0 || !IsStopped() || Flushes() != flushes) return true;
      WaitWhileEnded();
    }
    return false;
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

  // Count-bounded queues: the owner before the threads start, or the
  // producer between its pushes. A lower limit than the queue holds lets the
  // consumer drain it down to the new limit before the next push goes in.
  void SetLimit(uint32_t limit) {
    KivLock lock(m_mutex);
    m_limit = limit;
  }
  // The count bound now.
  uint32_t Limit() {
    KivLock lock(m_mutex);
    return uint32_t(m_limit);
  }
  // Count-bounded queues, only while no other thread uses the queue. A
  // producer that found the queue full is woken by the consumer's pops only
  // once `mark` entries or fewer are left, and then refills the queue in one
  // run instead of waking for every entry popped. Stop, Flush and Wake still
  // wake it at once. The default (the limit) wakes it at every pop.
  void SetRefillMark(uint32_t mark) { m_refillMark = mark; }
  // The same for span-bounded queues: the producer is woken once the span
  // of what is queued is down to `nanoseconds`.
  void SetRefillSpan(int64_t nanoseconds) { m_refillSpan = nanoseconds; }

  // For tests: how many threads are blocked in the queue (Push, Pop,
  // WaitWhileEnded, WaitForRoomBelow) now.
  uint32_t WaitersForTesting() {
    return m_notEmpty.WaitersForTesting() + m_notFull.WaitersForTesting();
  }

 private:
  bool PushIf(T* frame, const uint64_t* flushes) {
    for (;;) {
      m_mutex.Lock();
      m_producerParked = false;
      if (m_stopped || (flushes && *flushes != m_flushes)) {
        m_mutex.Unlock();
        Handle(frame, m_owner).Reset();
        m_notEmpty.Signal();
        return false;
      }
      if (HasRoom()) {
        m_frames.emplace_back(frame, m_owner);
        m_mutex.Unlock();
        m_notEmpty.Signal();
        return true;
      }
      m_producerParked = true;
      m_mutex.Unlock();
      m_notFull.Wait();
    }
  }

  // Wakes whichever side waits.
  void Signal() {
    m_notEmpty.Signal();
    m_notFull.Signal();
  }

  bool HasRefillMark() REQUIRES(m_mutex) { return m_spanBounded ? m_refillSpan >= 0 : m_refillMark != ~0u; }

  // After a pop.
  bool IsAtRefillMark() REQUIRES(m_mutex) {
    if (m_spanBounded) return m_refillSpan < 0 || m_frames.empty() || Span() <= m_refillSpan;
    return m_refillMark == ~0u || uint32_t(m_frames.size()) <= m_refillMark;
  }

  // On a span-bounded queue that is not empty.
  int64_t Span() REQUIRES(m_mutex) {
    return int64_t(TimestampOf(m_frames.back().Get()) - TimestampOf(m_frames.front().Get()));
  }

  bool HasRoom() REQUIRES(m_mutex) {
    if (!m_spanBounded) return uint32_t(m_frames.size() + (m_lent ? 1 : 0)) < uint32_t(m_limit);
    if (m_frames.empty()) return true;
    return Span() < m_limit;
  }

  static MediaTime TimestampOf(const T* frame) {
    if constexpr (std::is_same_v<T, IEncodedFrame>) {
      return EncodedFrameTimestamp(frame);
    } else {
      return frame->timestamp;
    }
  }

  std::deque<Handle> m_frames GUARDED_BY(m_mutex);  // oldest at the front
  Handle m_lent GUARDED_BY(m_mutex);         // the frame out on Lend
  uint64_t m_lentAtFlush GUARDED_BY(m_mutex) = 0;  // m_flushes at Lend
  KivMutex m_mutex{"FrameQueue", "m_mutex"};
  // One semaphore per side. A single one shared by producer and consumer
  // deadlocks: a consumer that found the queue empty but has not started
  // waiting lets the producer fill the queue and take the consumer's wake-up
  // itself, and then both wait.
  KivSemaphore m_notEmpty;  // the consumer waits on it: Push, Stop, Flush, Wake
  KivSemaphore m_notFull;   // the producer waits on it (Push, WaitForRoomBelow): Pop, Stop, Flush, Wake
  bool m_stopped GUARDED_BY(m_mutex) = false;
  uint64_t m_flushes GUARDED_BY(m_mutex) = 0;
  const bool m_spanBounded;
  int64_t m_limit;                           // guarded by m_mutex; entries, or nanoseconds when span-bounded
  uint32_t m_refillMark = ~0u;               // set before the threads start; ~0: every pop
  int64_t m_refillSpan = -1;                 // set before the threads start; -1: every pop
  bool m_producerParked GUARDED_BY(m_mutex) = false;  // Push found no room and waits
  KivSemaphore* m_flushListener GUARDED_BY(m_mutex) = nullptr;  // see SignalOnFlush
  FrameOwner<T>* const m_owner;              // stamped into every entry at Push
};

// The consumer's scoped loan of a queue's front frame (FrameQueue::Lend):
// empty when the queue was empty or there is no queue. The queue must
// outlive the loan.
template <class T>
class LentFrame {
 public:
  LentFrame() = default;
  explicit LentFrame(FrameQueue<T>* queue) : m_queue(queue), m_frame(queue ? queue->Lend() : nullptr) {}
  LentFrame(LentFrame&& other) noexcept
      : m_queue(std::exchange(other.m_queue, nullptr)), m_frame(std::exchange(other.m_frame, nullptr)) {}
  LentFrame& operator=(LentFrame&& other) noexcept {
    if (this != &other) {
      Return();
      m_queue = std::exchange(other.m_queue, nullptr);
      m_frame = std::exchange(other.m_frame, nullptr);
    }
    return *this;
  }
  LentFrame(const LentFrame&) = delete;
  LentFrame& operator=(const LentFrame&) = delete;
  ~LentFrame() { Return(); }

  T* Get() const { return m_frame; }
  T* operator->() const { return m_frame; }
  explicit operator bool() const { return m_frame != nullptr; }
  // Gives the frame back early; the loan is empty afterwards.
  void Return() {
    if (m_frame) m_queue->GiveBack();
    m_frame = nullptr;
  }

 private:
  FrameQueue<T>* m_queue = nullptr;
  T* m_frame = nullptr;
};
