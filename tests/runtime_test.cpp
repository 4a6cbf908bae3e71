// Threads, locks and tracked containers: the rules the components rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/kiv_memory.h"
#include "runtime/kiv_mutex.h"
#include "runtime/kiv_thread.h"
#include "runtime/trackable_container.h"
#include "tests/support/wait_until.h"

namespace {

// The cast is unchecked, so the argument must point to a std::atomic<int> that outlives the
// thread.
void Increment(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

// Target for the member-function form of KivThread. The thread works on the caller's object
// through its address, so the object must stay alive until the join.
struct Worker {
  std::atomic<int> runs{0};
  void Run() { runs++; }
};

TEST(KivThread, FunctionAndMember_RunOnceAndFreeTheirStartRecord) {
  std::atomic<int> counter{0};
  Worker worker;
  KivThread a(&Increment, &counter);
  KivThread b(&Worker::Run, &worker);
  EXPECT_TRUE(a.Joinable());
  EXPECT_NE(0u, a.ThreadId());
  EXPECT_TRUE(a.Join());
  EXPECT_TRUE(b.Join());
  EXPECT_EQ(1, counter.load());
  EXPECT_EQ(1, worker.runs.load());
  // Read only after both joins: a start record that either form failed to free would still count
  // as live bytes under this tag.
  EXPECT_EQ(0u, vell::GetTagUsage("KivThread::params").liveBytes);
}

// An empty handle and a joined one behave alike: Join reports false instead of blocking, and after
// the join the thread id is back to 0.
TEST(KivThread, Join_EmptyOrJoinedReturnsFalse) {
  KivThread empty;
  EXPECT_FALSE(empty.Joinable());
  EXPECT_FALSE(empty.Join());
  std::atomic<int> counter{0};
  KivThread t(&Increment, &counter);
  EXPECT_TRUE(t.Join());
  EXPECT_FALSE(t.Join());
  EXPECT_EQ(0u, t.ThreadId());
}

// Covers both move assignment and move construction. Ownership passes from source to target to
// constructed, and only the last is joined. A handle left joinable on the way would end the
// process in its destructor, and a count of 1 shows that moving did not start the function again.
TEST(KivThread, Move_LeavesSourceEmptyAndTargetJoinable) {
  std::atomic<int> counter{0};
  KivThread source(&Increment, &counter);
  KivThread target;
  target = std::move(source);
  EXPECT_FALSE(source.Joinable());
  EXPECT_TRUE(target.Joinable());
  KivThread constructed(std::move(target));
  EXPECT_FALSE(target.Joinable());
  EXPECT_TRUE(constructed.Join());
  EXPECT_EQ(1, counter.load());
}

// The failure is tied to the start record's tag, and both constructor forms need such a record.
// They report the failure only by staying not joinable, so a caller has to check Joinable before
// relying on the thread.
TEST(KivThread, StartRecordNotAllocated_ThreadStaysEmptyAndNeverRuns) {
  std::atomic<int> counter{0};
  vell::FailAllocationsWithTag("KivThread::params");
  KivThread t(&Increment, &counter);
  Worker worker;
  KivThread m(&Worker::Run, &worker);
  vell::ClearAllocationFailures();
  EXPECT_FALSE(t.Joinable());
  EXPECT_FALSE(m.Joinable());
  EXPECT_EQ(0, counter.load());
  EXPECT_EQ(0, worker.runs.load());
}

TEST(KivThreadDeathTest, DestroyJoinable_TerminatesTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which would carry over only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::atomic<int> counter{0};
        KivThread t(&Increment, &counter);
      },
      "destroyed while joinable");
}

// The count goes from 0 to 1, stays at 1 on the second Signal, and drops to 0 with the first Wait.
// The second Wait must therefore block until the late thread signals.
TEST(KivSemaphore, TwoSignals_WakeOneWaitOnly) {
  KivSemaphore semaphore;
  semaphore.Signal();
  semaphore.Signal();  // lost: the count is already 1
  EXPECT_TRUE(semaphore.Wait());
  std::atomic<bool> signalled{false};
  std::thread late([&] {
    // Until the main thread waits, or (had the second signal been kept) a
    // while after it returned without one.
    for (int i = 0; i < 5000 && semaphore.WaitersForTesting() == 0; ++i) KivThreadSleep(1);
    // Set before the Signal, so a Wait woken by that signal is sure to read true. Reading false
    // means the Wait returned on a leftover count.
    signalled = true;
    semaphore.Signal();
  });
  EXPECT_TRUE(semaphore.Wait());
  EXPECT_TRUE(signalled.load()) << "the second Wait returned without a new signal";
  late.join();
}

// A signal given to a waiting thread must reach it even if another thread
// waits right after.
TEST(KivSemaphore, SignalWhileWaiting_GoesToTheWaiterNotALaterCaller) {
  KivSemaphore semaphore;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    semaphore.Wait();
    woke = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return semaphore.WaitersForTesting() > 0; }));  // until it waits
  semaphore.Signal();  // for the waiter
  semaphore.Signal();  // nobody else waits: kept as the count
  EXPECT_TRUE(semaphore.Wait());  // takes the kept count, not the waiter's
  EXPECT_TRUE(WaitUntil([&] { return woke.load(); }, std::chrono::milliseconds(2000)))
      << "the waiter's wake-up was taken by a later caller";
  // Reached without a wake-up only when the check above failed; the extra signal lets the waiter
  // end, since the join would otherwise block forever.
  if (!woke) semaphore.Signal();
  waiter.join();
}

// A timed wait that runs out must leave the semaphore as it found it: no
// waiter left behind to swallow the next signal, which the next wait takes.
TEST(KivSemaphore, WaitFor_TimesOutWithoutTakingALaterSignal) {
  KivSemaphore semaphore;
  EXPECT_FALSE(semaphore.WaitFor(1));
  EXPECT_EQ(0u, semaphore.WaitersForTesting());
  semaphore.Signal();
  // With a time of 0 the call does not wait: it takes the kept count and returns true, and the
  // next one finds the count at 0 and returns false.
  EXPECT_TRUE(semaphore.WaitFor(0)) << "the signal given after the time-out was lost";
  EXPECT_FALSE(semaphore.WaitFor(0));
  std::thread signaller([&] {
    EXPECT_TRUE(WaitUntil([&] { return semaphore.WaitersForTesting() > 0; }));  // until it waits
    semaphore.Signal();
  });
  // The long bound keeps a slow signalling thread from being mistaken for a time-out; the call
  // returns as soon as the signal arrives.
  EXPECT_TRUE(semaphore.WaitFor(60000)) << "a signal given while it waited";
  signaller.join();
  EXPECT_EQ(0u, semaphore.WaitersForTesting());
}

// The count is compared with its earlier value because other mutexes may have registered before
// this test.
TEST(KivMutex, Construction_RegistersOnceWithBothNames) {
  uint64_t before = vell::MutexRegistrationCount();
  KivMutex mutex("RuntimeTest", "m_member", 100);
  EXPECT_EQ(before + 1, vell::MutexRegistrationCount());
  vell::MutexRegistration last = vell::LastMutexRegistration();
  EXPECT_EQ(&mutex, last.mutex);
  EXPECT_EQ("RuntimeTest", last.className);
  EXPECT_EQ("m_member", last.memberName);
}

// Clang's lock analysis knows no recursive locks: the holder's second Lock
// and its Unlock are hidden from it.
void LockAgain(KivMutex& mutex) NO_THREAD_SAFETY_ANALYSIS { mutex.Lock(); }
void UnlockOnce(KivMutex& mutex) NO_THREAD_SAFETY_ANALYSIS { mutex.Unlock(); }

// Two locks by the holder need two unlocks: after the first, the depth goes from 2 to 1 and the
// other thread must still be blocked.
TEST(KivMutex, Recursive_HolderLocksAgainAndOthersWaitForLastUnlock) {
  KivMutex mutex("RuntimeTest", "m_recursive");
  mutex.Lock();
  LockAgain(mutex);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    mutex.Lock();
    acquired = true;
    mutex.Unlock();
  });
  UnlockOnce(mutex);
  // Either outcome ends the wait, so a mutex released too early shows up at once in the next
  // check.
  EXPECT_TRUE(WaitUntil([&] { return mutex.WaitersForTesting() > 0 || acquired; }));  // until it waits
  EXPECT_FALSE(acquired.load());
  // Has to come before the join, because the other thread cannot finish until it gets the mutex.
  mutex.Unlock();
  other.join();
  EXPECT_TRUE(acquired.load());
}

// Write hands back the value it replaced, here 0, while the word already holds 5.
TEST(Interlocked, ReadAndWrite_ReturnCurrentAndPreviousValues) {
  int32_t word = 0;
  EXPECT_EQ(0, KivInterlockedRead(&word));
  EXPECT_EQ(0, KivInterlockedWrite(&word, 5));
  EXPECT_EQ(5, KivInterlockedRead(&word));
  EXPECT_EQ(5, word);
}

// Of the 80 characters given, the first 63 form the tag, so usage is looked up under the shortened
// name. The inner scope destroys the list before the second reading, which must then be 0.
TEST(TrackableContainer, Storage_IsTrackedUnderItsTruncatedName) {
  std::string longName(80, 'n');
  std::string kept(63, 'n');
  {
    TrackableContainer<void*> list(longName.c_str());
    ASSERT_TRUE(list.TryPushBack(nullptr));
    EXPECT_GT(vell::GetTagUsage(kept.c_str()).liveBytes, 0u);
  }
  EXPECT_EQ(0u, vell::GetTagUsage(kept.c_str()).liveBytes);
}

TEST(TrackableContainer, GrowthFails_TryPushBackReportsAndKeepsContents) {
  TrackableContainer<int> list("RuntimeTest::list");
  ASSERT_TRUE(list.TryPushBack(1));
  vell::FailAllocationsWithTag("RuntimeTest::list");
  bool grew = true;
  // Pushes succeed while spare capacity lasts; the first one that has to grow the storage fails
  // and ends the loop. Element 0 must still be the 1 pushed before the failure was armed.
  for (int i = 0; i < 64 && grew; ++i) grew = list.TryPushBack(i);
  vell::ClearAllocationFailures();
  EXPECT_FALSE(grew);
  EXPECT_EQ(1, list[0]);
  // A size beyond max_size throws, unlike a failed allocation in TryPushBack, which is reported as
  // false.
  EXPECT_THROW(list.reserve(list.max_size() + 1), std::length_error);
}

// Counts destructor runs in the caller's integer, which must outlive the object. The virtual
// destructor lets a delete through this type reach the derived one.
struct Tracked {
  explicit Tracked(int* destroyed) : m_destroyed(destroyed) {}
  virtual ~Tracked() { ++*m_destroyed; }
  int* m_destroyed;
};
// Listed first among the bases of Derived, it takes the start of the object, so the Tracked part
// lies at a later address.
struct Base2 {
  virtual ~Base2() = default;
  int pad = 0;
};
struct Derived : Base2, Tracked {
  using Tracked::Tracked;
};

TEST(KivNew, DeleteThroughSecondBase_FreesTheWholeBlock) {
  int destroyed = 0;
  // The conversion to Tracked* moves the pointer away from the start of the block. KivDelete has
  // to find the real start again, and the live bytes falling from sizeof(Derived) to 0 show that
  // the whole block went back.
  Tracked* object = KivNew<Derived>("RuntimeTest/derived", "runtime_test", __LINE__, &destroyed);
  ASSERT_TRUE(object);
  EXPECT_EQ(sizeof(Derived), vell::GetTagUsage("RuntimeTest/derived").liveBytes);
  KivDelete(object);
  EXPECT_EQ(1, destroyed);
  EXPECT_EQ(0u, vell::GetTagUsage("RuntimeTest/derived").liveBytes);
}

TEST(KivNew, AllocationFails_ConstructsNothing) {
  int destroyed = 0;
  // Makes the very next allocation fail, which is the one KivNew needs for its block. It returns
  // null, and the counter staying at 0 shows that no destructor ran either.
  vell::FailNthAllocation(1);
  EXPECT_EQ(nullptr, KivNew<Derived>("RuntimeTest/derived", "runtime_test", __LINE__, &destroyed));
  vell::ClearAllocationFailures();
  EXPECT_EQ(0, destroyed);
  uint8_t* array = KivAllocTrackedArray(16, "RuntimeTest/array");  // the failure was once only
  EXPECT_TRUE(array);
  KivFreeTrackedArray(array);
}

}  // namespace
