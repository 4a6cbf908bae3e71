// Frame queues and pools: the hand-over rules every thread pair relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "runtime/kiv_memory.h"
#include "tests/support/test_block.h"
#include "tests/support/wait_until.h"
#include "videoplayer/core/frame_pool.h"
#include "videoplayer/core/interfaces.h"
#include "videoplayer/core/queue_waits.h"

namespace {

// A pooled frame as the decoders make them: one tracked block.
struct PooledFrame {
  // One raw tracked block: no constructor runs, so a new frame's fields hold nothing useful until
  // Acquire and the caller have set them. `width` decides whether a free frame can be reused.
  MediaTime timestamp;
  uint32_t width;
  uint64_t sequence;
  // Kept by TestPool alone: set on return and cleared on Acquire, so a frame that comes back with
  // it already set was returned twice.
  bool inPool;
};

// Stands in the owner's place for a queue: frames the queue lets go of arrive in ReturnFrame, and
// the counters let a test compare frames made, returned and free. The counters are atomic because
// a queue may release frames on another thread than the test's.
class TestPool : public FrameOwner<PooledFrame> {
 public:
  PooledFrame* Acquire(uint32_t width) {
    // The first callback picks a free frame of the wanted width; when none matches, the second
    // allocates one. A failed allocation passes through as null.
    PooledFrame* frame = m_pool.Acquire(
        [&](PooledFrame* f) { return f->width == width; },
        [&]() -> PooledFrame* {
          auto* f = static_cast<PooledFrame*>(
              KIVMallocWithTracking(sizeof(PooledFrame), "FrameQueueTest/frame", "test", __LINE__));
          // Failed allocations are left out, so `made` counts blocks that really exist.
          if (f) made++;
          return f;
        });
    if (frame) {
      // Needed for both sources: a new block has no width yet, and a reused one still carries the
      // inPool mark from its return.
      frame->width = width;
      frame->inPool = false;
    }
    return frame;
  }
  void ReturnFrame(PooledFrame* frame) override {
    // The mark is read and set before m_pool.Return, because after that call the frame may already
    // be reused by another thread, or freed if the free list could not grow.
    if (frame->inPool) doubleReturns++;
    frame->inPool = true;
    returns++;
    m_pool.Return(frame);
  }
  size_t FreeCount() { return m_pool.FreeCount(); }

  std::atomic<uint64_t> made{0};
  std::atomic<uint64_t> returns{0};
  std::atomic<uint64_t> doubleReturns{0};

 private:
  // Must stay declared before m_pool, which is constructed with it: members are built in
  // declaration order and destroyed in reverse.
  KivMutex m_mutex{"TestPool", "m_poolMutex"};
  FramePool<PooledFrame> m_pool{m_mutex, "TestPool::m_free"};
};

// The raw pointer is meant to go straight into a queue, which then owns the block. With
// `destroyed` given, a test can see when the queue let go of it.
TestBlock* Encoded(MediaTime timestamp, BlockCounter* destroyed = nullptr) {
  return TestBlock::New("FrameQueueTest/encoded", timestamp, false, destroyed);
}

// Every frame gets the same width, so any free one fits and is reused before a new one is made.
// Tests that count free frames depend on this. The frame is written to at once, so allocation must
// not be set to fail here.
PooledFrame* Pooled(TestPool& pool, MediaTime timestamp) {
  PooledFrame* f = pool.Acquire(640);
  f->timestamp = timestamp;
  return f;
}

TEST(FrameQueue, Pop_StoppedQueueDrainsThenEnds) {
  TestPool pool;
  FrameQueue<PooledFrame> queue(5, &pool);
  for (MediaTime t : {10, 20, 30}) queue.Push(Pooled(pool, t));
  queue.Stop();
  for (MediaTime t : {10, 20, 30}) {
    // The handle gives its frame back to the pool at the end of each round, which is why three
    // frames are free after the loop.
    auto h = queue.Pop();
    ASSERT_TRUE(h);
    EXPECT_EQ(t, h->timestamp);
  }
  EXPECT_FALSE(queue.Pop());
  // Asked twice because the end must stay: a drained, stopped queue keeps answering with an empty
  // handle instead of blocking.
  EXPECT_FALSE(queue.Pop());
  EXPECT_EQ(3u, pool.FreeCount());
}

TEST(FrameQueue, Push_StoppedQueueReturnsFrameToItsOwnerAtOnce) {
  TestPool pool;
  FrameQueue<PooledFrame> queue(5, &pool);
  queue.Stop();
  // Push takes the frame over even when it refuses it, so the caller must not release it again.
  // With an owner it goes back to the pool; the ownerless encoded queue below destroys it.
  queue.Push(Pooled(pool, 1));
  EXPECT_EQ(0u, queue.Count());
  EXPECT_EQ(1u, pool.FreeCount());

  BlockCounter destroyed;
  FrameQueue<IEncodedFrame> encoded(5);
  encoded.Stop();
  encoded.Push(Encoded(1, &destroyed));
  EXPECT_EQ(1u, destroyed.Count());
}

TEST(FrameQueue, NoOwner_PooledFrameIsFreedOnRelease) {
  FrameQueue<PooledFrame> queue(5);
  // This block comes from no pool. As the queue has no owner to return it to, Flush has to free
  // it, which the tag's live bytes show.
  auto* f = static_cast<PooledFrame*>(KIVMallocWithTracking(sizeof(PooledFrame), "FrameQueueTest/loose", "t", 1));
  f->timestamp = 0;
  queue.Push(f);
  queue.Flush();
  EXPECT_EQ(0u, vell::GetTagUsage("FrameQueueTest/loose").liveBytes);
}

enum class Release { Flush, Stop };

TEST(FrameQueue, BlockedProducer_ReleasedByFlushStoresAndByStopDrops) {
  for (Release how : {Release::Flush, Release::Stop}) {
    SCOPED_TRACE(how == Release::Flush ? "Flush" : "Stop");
    TestPool pool;
    FrameQueue<PooledFrame> queue(2, &pool);
    queue.Push(Pooled(pool, 1));
    queue.Push(Pooled(pool, 2));
    ASSERT_TRUE(queue.IsFull());
    std::atomic<bool> returned{false};
    PooledFrame* third = Pooled(pool, 3);
    std::thread producer([&] {
      queue.Push(third);
      returned = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return queue.WaitersForTesting() == 1; }));
    EXPECT_FALSE(returned.load()) << "Push into a full queue must block";
    if (how == Release::Flush) queue.Flush(); else queue.Stop();
    producer.join();
    if (how == Release::Flush) {
      ASSERT_EQ(1u, queue.Count());
      EXPECT_EQ(3u, queue.Peek(0)->timestamp);
      EXPECT_EQ(2u, pool.FreeCount());
    } else {
      EXPECT_EQ(2u, queue.Count());
      EXPECT_TRUE(third->inPool);
    }
  }
}

// A producer holding itself to a tighter bound (the parser's replay
// throttle) waits as a blocked Push would, and is released the same ways.
TEST(FrameQueue, WaitForRoomBelow_BlocksUntilPopFlushOrStop) {
  enum class How { kPop, kFlush, kStop };
  for (How how : {How::kPop, How::kFlush, How::kStop}) {
    SCOPED_TRACE(int(how));
    FrameQueue<IEncodedFrame> queue(10);
    for (int i = 0; i < 3; ++i) queue.Push(Encoded(MediaTime(i)));
    WaitForRoomBelow(queue, 4);  // already below: returns at once
    std::atomic<bool> returned{false};
    std::thread producer([&] {
      WaitForRoomBelow(queue, 3);
      returned = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return queue.WaitersForTesting() == 1; }));
    EXPECT_FALSE(returned.load()) << "three frames are not below three";
    if (how == How::kPop) {
      EXPECT_TRUE(queue.Pop());
    } else if (how == How::kFlush) {
      queue.Flush();
    } else {
      queue.Stop();
    }
    producer.join();
    EXPECT_TRUE(returned.load());
  }
}

// A producer on a full queue with a refill mark sleeps through pops above the
// mark and wakes at it; one without a mark wakes at the first pop.
TEST(FrameQueue, RefillMark_BlockedProducerWakesOnlyAtTheMark) {
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "mark 1 of 4" : "no mark");
    FrameQueue<IEncodedFrame> queue(4);
    if (marked) queue.SetRefillMark(1);
    for (int i = 0; i < 4; ++i) queue.Push(Encoded(MediaTime(i)));
    std::atomic<int> pushed{0};
    std::thread producer([&] {
      for (int i = 4; i < 6; ++i) {
        queue.Push(Encoded(MediaTime(i)));
        pushed++;
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return queue.WaitersForTesting() == 1; })) << "blocked on the full queue";
    EXPECT_TRUE(queue.TryPop());
    EXPECT_TRUE(queue.Pop());
    if (marked) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(0, pushed.load()) << "woken above the mark";
      EXPECT_TRUE(queue.IsFull()) << "filled as far as the producer will until the mark";
      EXPECT_TRUE(queue.Pop());  // 1 left: the mark
    }
    ASSERT_TRUE(WaitUntil([&] { return pushed.load() == 2; })) << "never woken";
    producer.join();
    MediaTime expected = marked ? 3 : 2;
    for (; auto h = queue.TryPop(); ++expected) EXPECT_EQ(expected, h->GetTimestamp());
    EXPECT_EQ(6u, expected);
  }
}

// The span-bounded form: the producer sleeps until the span queued is down
// to the mark.
TEST(FrameQueue, RefillSpan_BlockedProducerWakesOnceTheSpanIsDownToTheMark) {
  FrameQueue<IEncodedFrame> queue(SpanLimit{30});
  queue.SetRefillSpan(10);
  for (MediaTime t : {0, 10, 20, 30}) queue.Push(Encoded(t));
  ASSERT_TRUE(queue.IsFull());
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    queue.Push(Encoded(40));
    pushed = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return queue.WaitersForTesting() == 1; })) << "blocked on the full queue";
  EXPECT_TRUE(queue.Pop());  // 10..30: a span of 20
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pushed.load()) << "woken above the mark";
  EXPECT_TRUE(queue.IsFull()) << "filled as far as the producer will until the mark";
  EXPECT_TRUE(queue.Pop());  // 20..30: 10, the mark
  producer.join();
  EXPECT_EQ(3u, queue.Count());
}

TEST(FrameQueue, BlockedConsumer_WakesOnPushAndOnStop) {
  FrameQueue<IEncodedFrame> queue(5);
  std::thread consumer([&] {
    auto first = queue.Pop();
    EXPECT_TRUE(first);
    EXPECT_FALSE(queue.Pop());
  });
  queue.Push(Encoded(7));
  ASSERT_TRUE(WaitUntil([&] { return queue.Count() == 0; }));
  queue.Stop();
  consumer.join();
}

TEST(FrameQueue, Flush_OnStoppedQueueClearsTheStop) {
  FrameQueue<IEncodedFrame> queue(5);
  queue.Push(Encoded(1));
  queue.Stop();
  queue.Flush();
  EXPECT_FALSE(queue.IsStopped());
  EXPECT_EQ(0u, queue.Count());
  std::atomic<bool> ended{false};
  std::thread consumer([&] {
    auto h = queue.Pop();
    ended = !h;
  });
  EXPECT_TRUE(WaitUntil([&] { return queue.WaitersForTesting() == 1; }));
  EXPECT_FALSE(ended.load()) << "Pop after Flush must block, not report the end";
  queue.Push(Encoded(2));
  consumer.join();
  EXPECT_FALSE(ended.load());
}

// A sink that sleeps on its own semaphore while the engine holds its sound
// must still wake for a seek's flush, and no longer once it let go.
TEST(FrameQueue, SignalOnFlush_SignalsTheListenerUntilItLetsGo) {
  FrameQueue<IEncodedFrame> queue(5);
  KivSemaphore listener;
  queue.Flush();
  EXPECT_FALSE(listener.WaitFor(0)) << "signalled before it listened";
  queue.SignalOnFlush(&listener);
  queue.Push(Encoded(1));
  queue.Stop();
  EXPECT_FALSE(listener.WaitFor(0)) << "a push or a stop is not a flush";
  queue.Flush();
  // This poll also takes the signal, so the last check can only see a new one.
  EXPECT_TRUE(listener.WaitFor(0));
  // The semaphore is declared after the queue and dies first; letting go here leaves the queue no
  // pointer to it.
  queue.SignalOnFlush(nullptr);
  queue.Flush();
  EXPECT_FALSE(listener.WaitFor(0)) << "signalled after it let go";
}

// What sets a blocked consumer going again, besides a Stop of its own.
enum class Cause { kPush, kStop, kFlush, kWake };

// A consumer thread that calls `wait(queue)` for as long as `waiting()`
// holds must block, and wake once `cause` comes (kWake: its owner's stop
// flag and Wake), without spinning meanwhile.
template <class Wait, class Waiting>
void ExpectBlocksUntil(FrameQueue<IEncodedFrame>& queue, Cause cause, Wait wait, Waiting waiting) {
  std::atomic<bool> stop{false};
  std::atomic<bool> returned{false};
  int waits = 0;
  std::thread consumer([&] {
    while (!stop && waiting()) {
      wait(queue);
      waits++;
    }
    returned = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return queue.WaitersForTesting() == 1; }));
  EXPECT_FALSE(returned.load()) << "must block";
  switch (cause) {
    case Cause::kPush: queue.Push(Encoded(1)); break;
    case Cause::kStop: queue.Stop(); break;
    case Cause::kFlush: queue.Flush(); break;
    case Cause::kWake:
      stop = true;
      queue.Wake();
      break;
  }
  consumer.join();
  EXPECT_LE(waits, 2) << "woke without cause: the wait spins";
}

// The loop a decoder runs after its input ended: it must sleep, not spin,
// until a seek's Flush reopens the input or its owner wakes it to stop.
TEST(FrameQueue, WaitWhileEnded_BlocksUntilFlushOrWake) {
  for (Cause cause : {Cause::kFlush, Cause::kWake}) {
    SCOPED_TRACE(int(cause));
    FrameQueue<IEncodedFrame> queue(5);
    queue.Stop();
    ExpectBlocksUntil(queue, cause, [](auto& q) { WaitWhileEnded(q); },
                      [&] { return queue.IsStopped() && queue.Count() == 0; });
  }
  FrameQueue<IEncodedFrame> open(5);
  WaitWhileEnded(open);  // an open queue has not ended: returns at once
  open.Push(Encoded(1));
  open.Stop();
  WaitWhileEnded(open);  // stopped but not drained: returns at once
}

// How a sink's thread waits for its next frame: it must sleep on an open,
// empty queue until a frame, a stop, a flush or its owner's Wake comes, and
// not block at all when there is something to take or the queue has ended.
TEST(FrameQueue, WaitWhileEmpty_BlocksUntilPushStopFlushOrWake) {
  for (Cause cause : {Cause::kPush, Cause::kStop, Cause::kFlush, Cause::kWake}) {
    SCOPED_TRACE(int(cause));
    FrameQueue<IEncodedFrame> queue(5);
    ExpectBlocksUntil(queue, cause, [](auto& q) { WaitWhileEmpty(q); }, [&] {
      return !queue.IsStopped() && queue.Count() == 0 && queue.Flushes() == 0;
    });
  }
  FrameQueue<IEncodedFrame> queue(5);
  queue.Push(Encoded(1));
  WaitWhileEmpty(queue);  // something to take: returns at once
  queue.Flush();
  queue.Stop();
  WaitWhileEmpty(queue);  // ended: returns at once
}

// The decode thread's look at the second block: true as soon as a frame is
// there, false once the time runs out, the queue ends empty or its owner
// stops it.
TEST(FrameQueue, WaitForFrameWithin_TrueOnAFrameFalseOnTimeStopOrEnd) {
  std::atomic<bool> stop{false};
  FrameQueue<IEncodedFrame> queue(5);
  EXPECT_FALSE(WaitForFrameWithin(queue, 10, stop)) << "nothing came within the time";
  queue.Push(Encoded(1));
  EXPECT_TRUE(WaitForFrameWithin(queue, 0, stop)) << "a frame is there";
  queue.Flush();
  for (int cause = 0; cause < 3; ++cause) {
    SCOPED_TRACE(cause);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = WaitForFrameWithin(queue, 60000, stop) ? 1 : 0; });
    EXPECT_TRUE(WaitUntil([&] { return queue.WaitersForTesting() == 1; }));
    if (cause == 0) {
      queue.Push(Encoded(2));
    } else if (cause == 1) {
      queue.Stop();
    } else {
      stop = true;
      queue.Wake();
    }
    EXPECT_TRUE(WaitUntil([&] { return result.load() != -1; })) << "never woken";
    waiter.join();
    EXPECT_EQ(cause == 0 ? 1 : 0, result.load());
    queue.Flush();
  }
}

TEST(FrameQueue, PushUnlessFlushed_RefusesFramesFromBeforeAFlush) {
  BlockCounter destroyed;
  FrameQueue<IEncodedFrame> queue(5);
  // The number of flushes so far serves as a ticket: a push carrying an older number than the
  // queue's is refused.
  uint64_t mine = queue.Flushes();
  EXPECT_TRUE(queue.PushUnlessFlushed(Encoded(1, &destroyed), mine));
  uint64_t theirs = queue.Flush();  // someone else's flush, as a seek's
  EXPECT_EQ(mine + 1, theirs);
  EXPECT_FALSE(queue.PushUnlessFlushed(Encoded(2, &destroyed), mine));
  // Frame 1 was destroyed by the flush and frame 2 by the refused push, which takes ownership even
  // though it returns false.
  EXPECT_EQ(2u, destroyed.Count());
  EXPECT_EQ(0u, queue.Count());
  EXPECT_TRUE(queue.PushUnlessFlushed(Encoded(3, &destroyed), theirs));
  EXPECT_EQ(1u, queue.Count());
}

struct SpanCase {
  std::vector<MediaTime> held;
  bool full;
};

TEST(FrameQueue, SpanBound_FullOnceNewestMinusOldestReachesLimit) {
  const SpanCase cases[] = {
      {{}, false},
      {{0}, false},
      {{5000000000000ull}, false},  // one frame never fills the queue
      {{0, 29999999999ull}, false},
      {{0, 30000000000ull}, true},
      {{0, 10, 40000000000ull}, true},
  };
  for (const SpanCase& c : cases) {
    FrameQueue<IEncodedFrame> queue(SpanLimit{30000000000ll});
    // No push here may block, or the test would hang. In the last case the queue spans only 10
    // when the frame at 40000000000 arrives: the bound looks at what is already queued, not at the
    // incoming frame.
    for (MediaTime t : c.held) queue.Push(Encoded(t));
    EXPECT_EQ(c.full, queue.IsFull()) << c.held.size() << " frames";
    if (!c.full) {
      // Far beyond the limit, yet accepted, since the queue was not full before it.
      queue.Push(Encoded(99999999999999ull));  // must not block
      EXPECT_EQ(c.held.size() + 1, queue.Count());
    }
  }
}

TEST(FrameQueue, CountBound_LimitAndUnsignedMaximum) {
  FrameQueue<IEncodedFrame> queue(3);
  for (int i = 0; i < 3; ++i) queue.Push(Encoded(MediaTime(i)));
  EXPECT_TRUE(queue.IsFull());
  queue.Flush();
  // The largest 32-bit unsigned value. Treated as signed it would be -1, and the queue could look
  // full from the start and block the pushes below.
  queue.SetLimit(4294967295u);
  for (int i = 0; i < 100; ++i) queue.Push(Encoded(MediaTime(i)));
  EXPECT_FALSE(queue.IsFull());
}

TEST(FrameQueue, Peek_OutOfRangeIsNull) {
  FrameQueue<IEncodedFrame> queue(5);
  EXPECT_EQ(nullptr, queue.Peek(0));
  queue.Push(Encoded(4));
  EXPECT_EQ(4u, queue.Peek(0)->GetTimestamp());
  // With one frame queued, index 1 equals the count and is already out of range.
  EXPECT_EQ(nullptr, queue.Peek(1));
}

// A lent frame is out of the queue's reach: a flush on another thread (the
// decoder's own after a seek) must not release it under its reader.
TEST(FrameQueue, Lend_FlushWhileLentReleasesTheFrameOnlyWhenGivenBack) {
  struct Case {
    const char* name;
    bool flush;
  };
  for (Case c : {Case{"no flush: back at the front", false}, Case{"flushed: released at give-back", true}}) {
    SCOPED_TRACE(c.name);
    TestPool pool;
    FrameQueue<PooledFrame> queue(5, &pool);
    for (MediaTime t : {10, 20}) queue.Push(Pooled(pool, t));
    {
      LentFrame<PooledFrame> lent(&queue);
      ASSERT_TRUE(lent);
      EXPECT_EQ(10u, lent->timestamp);
      // Lending takes frame 10 out of the queue, so 20 has moved to the front.
      EXPECT_EQ(20u, queue.Peek(0)->timestamp);
      if (c.flush) queue.Flush();
      EXPECT_FALSE(lent->inPool);
      // The flush reached only frame 20. Frame 10 follows when `lent` goes out of scope, making
      // two free; without a flush it goes back ahead of 20 instead.
      EXPECT_EQ(c.flush ? 1u : 0u, pool.FreeCount());
    }
    EXPECT_EQ(c.flush ? 2u : 0u, pool.FreeCount());
    EXPECT_EQ(c.flush ? 0u : 2u, queue.Count());
    if (!c.flush) {
      EXPECT_EQ(10u, queue.Peek(0)->timestamp);
    }
    EXPECT_EQ(0u, pool.doubleReturns.load());
  }
}

TEST(FrameQueue, Lend_LentFrameCountsAgainstTheBound) {
  TestPool pool;
  FrameQueue<PooledFrame> queue(2, &pool);
  // An empty queue and a null queue both give an empty loan, not a wait or a crash.
  EXPECT_FALSE(LentFrame<PooledFrame>(&queue));
  EXPECT_FALSE(LentFrame<PooledFrame>(nullptr));
  queue.Push(Pooled(pool, 1));
  queue.Push(Pooled(pool, 2));
  LentFrame<PooledFrame> lent(&queue);
  // Count leaves the lent frame out while IsFull includes it: one queued and one lent reach the
  // limit of 2.
  EXPECT_EQ(1u, queue.Count());
  EXPECT_TRUE(queue.IsFull());
  queue.Flush();
  // The flush emptied the queue, so with the lent frame only one of two places is taken and this
  // push does not block. Afterwards both are taken again.
  queue.Push(Pooled(pool, 3));
  EXPECT_TRUE(queue.IsFull()) << "the lent frame still holds its place until given back";
  // Frame 1 was lent before the flush, so it goes to the pool and not back to the front, where it
  // would precede frame 3.
  lent.Return();
  EXPECT_FALSE(queue.IsFull());
  EXPECT_EQ(1u, pool.FreeCount());  // the flushed one was reused for 3
  EXPECT_EQ(3u, queue.Peek(0)->timestamp);
}

TEST(FrameQueue, Lend_QueueDestroyedAfterGiveBackReturnsEverything) {
  TestPool pool;
  {
    FrameQueue<PooledFrame> queue(5, &pool);
    queue.Push(Pooled(pool, 1));
    LentFrame<PooledFrame> lent(&queue);
    // The move leaves `lent` empty, so the frame is given back once. Locals die in reverse order:
    // `moved` puts the frame back in the queue first, then the queue's destructor returns it to
    // the pool.
    LentFrame<PooledFrame> moved(std::move(lent));
    EXPECT_FALSE(lent);
    EXPECT_TRUE(moved);
  }
  EXPECT_EQ(1u, pool.FreeCount());
}

TEST(FrameQueue, Destruction_ReturnsEveryPooledFrameToItsOwner) {
  // Pool and counter are declared outside the inner scope because the queues' destructors still
  // call into them.
  TestPool pool;
  BlockCounter destroyed;
  {
    FrameQueue<PooledFrame> queue(5, &pool);
    for (int i = 0; i < 4; ++i) queue.Push(Pooled(pool, MediaTime(i)));
    FrameQueue<IEncodedFrame> encoded(5);
    encoded.Push(Encoded(1, &destroyed));
    encoded.Push(Encoded(2, &destroyed));
  }
  EXPECT_EQ(4u, pool.FreeCount());
  EXPECT_EQ(2u, destroyed.Count());
}

TEST(FrameQueue, Construction_RegistersItsMutexByName) {
  // Compared as a difference, since queues of earlier tests in the same process register under the
  // same name.
  uint64_t before = vell::MutexRegistrationCount("FrameQueue", "m_mutex");
  FrameQueue<IEncodedFrame> queue(1);
  EXPECT_EQ(before + 1, vell::MutexRegistrationCount("FrameQueue", "m_mutex"));
}

TEST(FramePool, Acquire_DifferentSizeAllocatesAndKeepsOthersInOrder) {
  TestPool pool;
  PooledFrame* big1 = pool.Acquire(1280);
  PooledFrame* big2 = pool.Acquire(1280);
  pool.ReturnFrame(big1);
  pool.ReturnFrame(big2);
  // Neither free frame is 640 wide, so a third is allocated and both big ones stay on the list in
  // their order.
  PooledFrame* small = pool.Acquire(640);
  EXPECT_NE(small, big1);
  EXPECT_NE(small, big2);
  EXPECT_EQ(3u, pool.made.load());
  EXPECT_EQ(2u, pool.FreeCount());
  EXPECT_EQ(big2, pool.Acquire(1280)) << "search runs from the newest entry";
  EXPECT_EQ(big1, pool.Acquire(1280));
  pool.ReturnFrame(small);
  pool.ReturnFrame(big1);
  pool.ReturnFrame(big2);
}

// A new frame is made without the pool's lock held: a frame given back
// meanwhile (by the script thread, say) must not wait for megabytes to be
// allocated and cleared.
TEST(FramePool, Return_DoesNotWaitForAnAcquireThatAllocates) {
  KivMutex mutex{"TestPool", "m_poolMutex"};
  FramePool<PooledFrame> pool{mutex, "TestPool::m_free"};
  auto allocate = [] {
    return static_cast<PooledFrame*>(
        KIVMallocWithTracking(sizeof(PooledFrame), "FrameQueueTest/frame", "test", __LINE__));
  };
  PooledFrame* given = allocate();
  std::atomic<bool> allocating{false}, returned{false};
  bool returnSeenWhileAllocating = false;
  std::thread producer([&] {
    PooledFrame* made = pool.Acquire([](PooledFrame*) { return false; }, [&] {
      allocating = true;
      returnSeenWhileAllocating = WaitUntil([&] { return returned.load(); });
      return allocate();
    });
    KIVFreeWithTracking(made);
  });
  ASSERT_TRUE(WaitUntil([&] { return allocating.load(); }));
  pool.Return(given);
  returned = true;
  producer.join();
  EXPECT_TRUE(returnSeenWhileAllocating);
  EXPECT_EQ(1u, pool.FreeCount());
}

TEST(FramePool, AcquireFails_ReturnsNull) {
  TestPool pool;
  vell::FailAllocationsWithTag("FrameQueueTest/frame");
  EXPECT_EQ(nullptr, pool.Acquire(16));
  // The failure is set by tag and not tied to this pool, so it has to be cleared before other
  // tests allocate frames.
  vell::ClearAllocationFailures();
}

TEST(FramePool, ReturnWhenListCannotGrow_FreesTheFrame) {
  TestPool pool;
  PooledFrame* f = pool.Acquire(8);
  // Set after Acquire and for the list's tag only, so the frame itself exists and just the growth
  // of the free list fails.
  vell::FailAllocationsWithTag("TestPool::m_free");
  pool.ReturnFrame(f);
  vell::ClearAllocationFailures();
  EXPECT_EQ(0u, pool.FreeCount());
  // The tag is shared with the other pool tests, so a frame left allocated by one of them in the
  // same process would show up here too.
  EXPECT_EQ(0u, vell::GetTagUsage("FrameQueueTest/frame").liveBytes);
}

}  // namespace
