// The waits a thread makes on a frame queue besides Push and Pop, each for
// a situation a stage meets: a decoder whose input ended and that must stay
// able to serve a seek, a producer that waits for room before it makes its
// next frame, a sink that takes with TryPop and must also end on a stop of
// its own, a decoder that looks a block ahead for a while. Each sleeps on
// the queue's own signal for its side (FrameQueue::WaitOnConsumerSide,
// WaitOnProducerSide) and may return early: callers re-test the queue and
// their own stop flag, and an owner that sets a stop flag wakes the queue
// (FrameQueue::Wake).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "videoplayer/core/frame_queue.h"

// Consumer thread, after Pop reported the end: blocks while the queue is
// stopped and drained, until a Flush reopens it or someone calls Wake.
template <class T>
void WaitWhileEnded(FrameQueue<T>& queue) {
  queue.WaitOnConsumerSide([](const QueueState& s) { return s.stopped && s.entries == 0; });
}

// Consumer thread: blocks while the queue is open and empty, until a Push,
// a Stop, a Flush or a Wake.
template <class T>
void WaitWhileEmpty(FrameQueue<T>& queue) {
  queue.WaitOnConsumerSide([](const QueueState& s) { return !s.stopped && s.entries == 0; });
}

// Consumer thread: true once the queue holds a frame; false when it does
// not within `milliseconds` of real time, or is stopped, or `stop` is set
// (its owner sets it, then calls Wake).
template <class T>
bool WaitForFrameWithin(FrameQueue<T>& queue, uint32_t milliseconds, const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
  auto empty = [](const QueueState& s) { return !s.stopped && s.entries == 0; };
  while (!stop.load()) {
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (!queue.WaitOnConsumerSide(empty, left > 0 ? uint32_t(left) : 0)) break;  // not empty, or out of time
  }
  return queue.Count() > 0;
}

// Producer thread: blocks while the open queue holds `count` frames or more
// (a lent one included), as Push blocks while the queue is full, for a
// producer that holds itself to a tighter bound than the queue's own for a
// while, or that waits for room before it makes the next frame rather than
// hold a finished one in a blocked Push. Returns once the consumer has
// taken enough, or the queue is stopped or flushed.
template <class T>
void WaitForRoomBelow(FrameQueue<T>& queue, uint32_t count) {
  auto full = [count](const QueueState& s) { return !s.stopped && s.entries + (s.lent ? 1 : 0) >= count; };
  while (queue.WaitOnProducerSide(full)) {
  }
}

// Consumer thread, after Pop reported the end: true once the queue has been
// reopened, false once `stop` is set (its owner sets it, then calls Wake).
// A decoder whose input ended stays able to serve a seek this way: the
// parser then flushes the input (which reopens it) and queues a flush
// marker. A stopped queue that holds frames also counts, in case the
// reopening was followed by a new end before the thread looked, and so does
// a flush since `flushes` (read before the Pop that found the end) that was
// stopped again at once (a seek that delivers nothing): the decoder's
// outputs must then stop again after the controller's flush.
template <class T>
bool WaitUntilReopened(FrameQueue<T>& queue, const std::atomic<bool>& stop, uint64_t flushes) {
  while (!stop.load()) {
    if (queue.Count() > 0 || !queue.IsStopped() || queue.Flushes() != flushes) return true;
    WaitWhileEnded(queue);
  }
  return false;
}
