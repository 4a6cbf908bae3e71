// One producer and one consumer per queue kind pass a million frames while
// the owner flushes and stops at random, as seeks and teardown do. Meant for
// the ThreadSanitizer build; in the others it checks the accounting.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "runtime/kiv_memory.h"
#include "tests/support/test_block.h"
#include "videoplayer/core/frame_pool.h"
#include "videoplayer/core/interfaces.h"

namespace {

constexpr uint64_t kFrames = 1000000;

struct StressFrame {
  MediaTime timestamp;
  uint64_t sequence;
  bool inPool;
};

class StressPool : public FrameOwner<StressFrame> {
 public:
  StressFrame* Acquire() {
    StressFrame* f = m_pool.Acquire([](StressFrame*) { return true; }, [&]() -> StressFrame* {
      made++;
      return static_cast<StressFrame*>(
          KIVMallocWithTracking(sizeof(StressFrame), "StressTest/frame", "test", __LINE__));
    });
    f->inPool = false;
    return f;
  }
  void ReturnFrame(StressFrame* frame) override {
    if (frame->inPool) doubleReturns++;
    frame->inPool = true;
    returns++;
    m_pool.Return(frame);
  }
  size_t FreeCount() { return m_pool.FreeCount(); }

  std::atomic<uint64_t> made{0}, returns{0}, doubleReturns{0};

 private:
  KivMutex m_mutex{"StressPool", "m_poolMutex"};
  FramePool<StressFrame> m_pool{m_mutex, "StressPool::m_free"};
};

constexpr MediaTime kEncodedSpacing = 33000000;  // the sequence is the timestamp / this

// Each encoded frame marks its own slot when destroyed, so a frame destroyed
// twice or never shows up in the ledger.
struct Ledger : TestBlockListener {
  void OnDestroyed(const TestBlock& block) override {
    if (destroyed[block.GetTimestamp() / kEncodedSpacing].exchange(1)) doubles++;
  }
  std::unique_ptr<std::atomic<uint8_t>[]> destroyed{new std::atomic<uint8_t>[kFrames]()};
  std::atomic<uint64_t> doubles{0};
};

uint64_t SequenceOf(StressFrame* f) { return f->sequence; }
uint64_t SequenceOf(IEncodedFrame* f) { return f->GetTimestamp() / kEncodedSpacing; }

// Runs producer, consumer and a meddling owner over `queue`; `make(i)` makes
// frame i. Returns the number of frames the consumer received.
template <class T, class Make>
uint64_t RunStress(FrameQueue<T>& queue, Make make) {
  std::atomic<bool> producerDone{false};
  std::atomic<bool> finalStop{false};
  uint64_t received = 0;
  bool ordered = true;

  std::thread producer([&] {
    for (uint64_t i = 0; i < kFrames; ++i) queue.Push(make(i));
    producerDone = true;
  });
  std::thread consumer([&] {
    uint64_t last = 0;
    bool first = true;
    for (;;) {
      auto h = queue.Pop();
      if (!h) {
        if (finalStop) return;
        std::this_thread::yield();  // stopped by the owner; it will reopen
        continue;
      }
      uint64_t s = SequenceOf(h.Get());
      if (!first && s <= last) ordered = false;
      first = false;
      last = s;
      received++;
    }
  });
  std::mt19937 random(1234);
  while (!producerDone) {
    for (int spin = int(random() % 2000); spin > 0 && !producerDone; --spin) std::this_thread::yield();
    if (random() % 4 == 0) {
      queue.Stop();
      std::this_thread::yield();
    }
    queue.Flush();
  }
  producer.join();
  finalStop = true;
  queue.Stop();
  consumer.join();
  EXPECT_TRUE(ordered);
  return received;
}

// Every case leaves nothing behind once its pools are gone: no frame, no
// free list, no thread start record. Checked after each case on its own,
// since every case may run alone (each runs in a process of its own).
class FrameQueueStress : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* tag : {"StressTest/frame", "StressTest/encoded", "StressPool::m_free", "LendStress/frame",
                            "LendStress::m_free", "KivThread::params"}) {
      EXPECT_EQ(0u, vell::GetTagUsage(tag).liveBytes) << tag;
    }
  }
};

TEST_F(FrameQueueStress, PooledFrames_EveryFrameReturnsExactlyOnce) {
  StressPool pool;
  uint64_t received;
  {
    FrameQueue<StressFrame> queue(5, &pool);
    received = RunStress(queue, [&](uint64_t i) {
      StressFrame* f = pool.Acquire();
      f->sequence = i;
      f->timestamp = i;
      return f;
    });
  }
  EXPECT_GT(received, 0u);
  EXPECT_EQ(kFrames, pool.returns.load());
  EXPECT_EQ(0u, pool.doubleReturns.load());
  EXPECT_EQ(pool.made.load(), pool.FreeCount()) << "a frame is missing from its pool";
}

struct EncodedCase {
  const char* name;
  bool spanBounded;
};

TEST_F(FrameQueueStress, EncodedFrames_EveryFrameDestroyedExactlyOnce) {
  for (EncodedCase c : {EncodedCase{"count", false}, EncodedCase{"span", true}}) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    {
      std::unique_ptr<FrameQueue<IEncodedFrame>> queue(
          c.spanBounded ? new FrameQueue<IEncodedFrame>(SpanLimit{30000000000ll})
                        : new FrameQueue<IEncodedFrame>(30));
      RunStress(*queue, [&](uint64_t i) -> IEncodedFrame* {
        return TestBlock::New("StressTest/encoded", i * kEncodedSpacing, false, &ledger);
      });
    }
    uint64_t missing = 0;
    for (uint64_t i = 0; i < kFrames; ++i) missing += ledger.destroyed[i].load() == 0;
    EXPECT_EQ(0u, missing);
    EXPECT_EQ(0u, ledger.doubles.load());
  }
  EXPECT_EQ(0u, vell::GetTagUsage("StressTest/encoded").liveBytes);
}

// A queue of one entry makes producer and consumer wait in turn on every
// frame, which is where a wake-up taken by the wrong side leaves both asleep.
TEST_F(FrameQueueStress, LimitOne_ProducerAndConsumerNeverBothSleep) {
  StressPool pool;
  {
    FrameQueue<StressFrame> queue(1, &pool);
    std::thread producer([&] {
      for (uint64_t i = 0; i < kFrames / 4; ++i) {
        StressFrame* f = pool.Acquire();
        f->sequence = i;
        queue.Push(f);
      }
      queue.Stop();
    });
    uint64_t received = 0;
    while (queue.Pop()) received++;
    producer.join();
    EXPECT_EQ(kFrames / 4, received);
  }
  EXPECT_EQ(pool.made.load(), pool.FreeCount());
}

// The script thread reads the lent front picture's pixels while the
// producer pushes and flushes its own queue, as the video decoder's convert
// thread does after each seek. A frame released under the reader shows up in
// the sanitizer builds as a use after free or a race, and in every build as a
// frame whose words changed while it was read.
TEST_F(FrameQueueStress, Lend_ReaderNeverSeesItsFrameReleasedOrRewritten) {
  struct Picture {
    MediaTime timestamp;
    uint64_t words[64];
  };
  struct Pool : FrameOwner<Picture> {
    void ReturnFrame(Picture* frame) override {
      std::fill(std::begin(frame->words), std::end(frame->words), ~uint64_t(0));
      m_pool.Return(frame);
    }
    KivMutex m_mutex{"LendStress", "m_poolMutex"};
    FramePool<Picture> m_pool{m_mutex, "LendStress::m_free"};
  };
  uint64_t torn = 0, lent = 0;
  {
    Pool pool;
    FrameQueue<Picture> queue(5, &pool);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      for (uint64_t i = 0; !stop; ++i) {
        if (i % 7 == 0) queue.Flush();
        Picture* f = pool.m_pool.Acquire([](Picture*) { return true; }, [] {
          return static_cast<Picture*>(KIVMallocWithTracking(sizeof(Picture), "LendStress/frame", "test", __LINE__));
        });
        f->timestamp = i;
        std::fill(std::begin(f->words), std::end(f->words), i);
        queue.Push(f);
      }
    });
    while (lent < kFrames / 20) {
      LentFrame<Picture> picture(&queue);
      if (!picture) {
        std::this_thread::yield();
        continue;
      }
      lent++;
      for (uint64_t w : picture->words) torn += w != picture->timestamp;
      if (lent % 3 == 0) picture.Return(), queue.TryPop();
    }
    stop = true;
    queue.Stop();
    producer.join();
  }
  EXPECT_EQ(0u, torn);
  EXPECT_EQ(0u, vell::GetTagUsage("LendStress/frame").liveBytes);
}

}  // namespace
