// The engine stand-in: what later components and tests rely on.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>

#include <string>
#include <vector>

#include "vell/clock.h"
#include "vell/events.h"
#include "vell/log.h"
#include "vell/memory.h"
#include "vell/profiler.h"
#include "vell/registry.h"
#include "vell/statistics.h"

namespace {

// Exercises the engine services behind the video player: tracked memory, clock, statistics, log
// capture, mutex registration, profiler and event ticks. The state behind them is shared by the
// whole process, so memory tests use tags of their own, and tests that switch the clock, log echo
// or allocation failures switch them back before they end. Counters that other code may also have
// moved are compared with a value read beforehand. Listeners live on the test's stack and have to
// be unregistered before it returns.
TEST(TrackedMemory, Allocate_CountsLiveBytesAndPeakPerTag) {
  const char* tag = "host_test/peak";
  void* a = KIVMallocWithTracking(100, tag, "host_test", __LINE__);
  void* b = KIVMallocWithTracking(50, tag, "host_test", __LINE__);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 32);
  EXPECT_EQ(150u, vell::GetTagUsage(tag).liveBytes);
  EXPECT_EQ(2u, vell::GetTagUsage(tag).liveBlocks);
  KIVFreeWithTracking(a);
  vell::TagUsage u = vell::GetTagUsage(tag);
  EXPECT_EQ(50u, u.liveBytes);
  // The peak keeps the highest sum, 100 + 50 = 150, although the first free has already brought
  // the live bytes down to 50.
  EXPECT_EQ(150u, u.peakBytes);
  KIVFreeWithTracking(b);
  EXPECT_EQ(0u, vell::GetTagUsage(tag).liveBytes);
  // A tag stays in the report after its last block is freed, with live=0.
  EXPECT_NE(std::string::npos, vell::MemoryReport().find("host_test/peak live=0"));
}

// Small blocks come from the heap, large ones are mapped on their own: both
// are aligned, writable to their last byte and counted alike.
TEST(TrackedMemory, EverySize_AlignedWritableAndCounted) {
  const char* tag = "host_test/sizes";
  // The third and fourth sizes, 131008 and 131072 bytes, sit just below and exactly at 128 KiB, so
  // both sides of that size are tried.
  for (size_t bytes : {size_t{1}, size_t{4000}, (size_t{128} << 10) - 64, size_t{128} << 10, size_t{4} << 20}) {
    auto* block = static_cast<unsigned char*>(KIVMallocWithTracking(bytes, tag, "host_test", __LINE__));
    ASSERT_TRUE(block) << bytes;
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 32) << bytes;
    block[0] = 1;
    // For the one-byte block this is the same byte as block[0]; for the others it proves that the
    // whole requested length is usable.
    block[bytes - 1] = 2;
    EXPECT_EQ(bytes, vell::GetTagUsage(tag).liveBytes);
    KIVFreeWithTracking(block);
    EXPECT_EQ(0u, vell::GetTagUsage(tag).liveBytes) << bytes;
  }
}

// Frees count without the registry's lock (a teardown frees while the
// script thread allocates): counts from many threads at once stay exact,
// and the peak is the highest the live bytes ever were.
TEST(TrackedMemory, ManyThreads_CountsStayExact) {
  const char* tag = "host_test/threads";
  constexpr int kThreads = 8, kRounds = 2000;
  // The total covers every tag, so it is compared with its value before the threads start and not
  // with zero.
  uint64_t totalBefore = vell::GetTotalLiveBytes();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([tag] {
      for (int i = 0; i < kRounds; ++i) {
        void* a = KIVMallocWithTracking(64, tag, "host_test", __LINE__);
        void* b = KIVMallocWithTracking(32, tag, "host_test", __LINE__);
        KIVFreeWithTracking(a);
        KIVFreeWithTracking(b);
      }
    });
  }
  // The counts are read only after all threads have ended; before that they would still be moving.
  for (std::thread& t : threads) t.join();
  vell::TagUsage u = vell::GetTagUsage(tag);
  EXPECT_EQ(0u, u.liveBytes);
  EXPECT_EQ(0u, u.liveBlocks);
  // Two allocations a round: 2 * 8 * 2000 = 32000.
  EXPECT_EQ(uint64_t(2 * kThreads * kRounds), u.totalAllocations);
  // Each thread holds 64 + 32 = 96 bytes at once in every round, so the peak cannot be lower. With
  // all 8 threads at that point together it is at most 768.
  EXPECT_GE(u.peakBytes, 96u);
  EXPECT_LE(u.peakBytes, uint64_t(96 * kThreads));
  EXPECT_EQ(totalBefore, vell::GetTotalLiveBytes());
}

// A tag is known by its text at the time of the allocation, not by the address of the buffer that
// held it.
TEST(TrackedMemory, DynamicTagBuffer_ReusedForAnotherNameIsNotConfused) {
  char name[32] = "host_test/first";
  void* a = KIVMallocWithTracking(8, name, "host_test", __LINE__);
  // Same address, new text: a lookup by pointer alone would count both blocks under one name.
  std::snprintf(name, sizeof name, "host_test/second");
  void* b = KIVMallocWithTracking(8, name, "host_test", __LINE__);
  EXPECT_EQ(8u, vell::GetTagUsage("host_test/first").liveBytes);
  EXPECT_EQ(8u, vell::GetTagUsage("host_test/second").liveBytes);
  KIVFreeWithTracking(a);
  KIVFreeWithTracking(b);
}

TEST(TrackedMemory, FailureSwitches_FailChosenAllocationsOnly) {
  // Counting starts with the next allocation: the first succeeds, the second returns null, and the
  // third succeeds again because the switch fires once.
  vell::FailNthAllocation(2);
  void* first = KIVMallocWithTracking(8, "host_test/n", "host_test", __LINE__);
  void* second = KIVMallocWithTracking(8, "host_test/n", "host_test", __LINE__);
  void* third = KIVMallocWithTracking(8, "host_test/n", "host_test", __LINE__);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(third);
  KIVFreeWithTracking(first);
  KIVFreeWithTracking(third);

  // Unlike the counted failure, this one refuses every allocation with the tag until it is
  // cleared, and leaves other tags alone.
  vell::FailAllocationsWithTag("host_test/doomed");
  EXPECT_FALSE(KIVMallocWithTracking(8, "host_test/doomed", "host_test", __LINE__));
  EXPECT_FALSE(KIVMallocWithTracking(8, "host_test/doomed", "host_test", __LINE__));
  void* other = KIVMallocWithTracking(8, "host_test/other", "host_test", __LINE__);
  EXPECT_TRUE(other);
  KIVFreeWithTracking(other);
  vell::ClearAllocationFailures();
  void* again = KIVMallocWithTracking(8, "host_test/doomed", "host_test", __LINE__);
  EXPECT_TRUE(again);
  KIVFreeWithTracking(again);
}

// Rounding this size up to a multiple of 32, or adding a header to it, would wrap to a small
// number; the request has to fail and not return a tiny block.
TEST(TrackedMemory, HugeRequest_ReturnsNull) {
  EXPECT_EQ(nullptr, KIVMallocWithTracking(SIZE_MAX - 8, "host_test/huge", "host_test", __LINE__));
}

TEST(Clock, ManualClock_MovesOnlyWhenAdvanced) {
  // The first argument is the frequency in ticks per second, the second the starting timestamp.
  vell::UseManualClock(10000000, 500);
  EXPECT_EQ(500u, KivGetTimestamp());
  EXPECT_EQ(10000000u, KivGetTimestampFrequency());
  vell::AdvanceManualClock(15);
  EXPECT_EQ(515u, KivGetTimestamp());
  vell::AdvanceManualClockNs(1000);  // 10 ticks at 10 MHz
  EXPECT_EQ(525u, KivGetTimestamp());
  // Later tests read the same clock, so the real one is put back; it counts in nanoseconds, hence
  // the frequency of 1000000000.
  vell::UseRealClock();
  uint64_t a = KivGetTimestamp();
  EXPECT_LE(a, KivGetTimestamp());
  EXPECT_EQ(1000000000u, KivGetTimestampFrequency());
}

// Entries at namespace scope are constructed before the tests run, and are then looked up by name.
KivStaticStatisticsEntry g_testCount("HostTest/count", false, KivStatisticsType_Count, "a count");
KivStaticStatisticsEntry g_testTime("HostTest/time", false, KivStatisticsType_Time, "a time");

TEST(Statistics, AddAndStopwatch_AccumulateTotals) {
  // Clears totals left by earlier code; the entries stay registered, as the check on v.registered
  // shows.
  vell::ResetStatistics();
  g_testCount.Add(3);
  g_testCount.Add(4);
  vell::StatisticValue v = vell::GetStatistic("HostTest/count");
  EXPECT_TRUE(v.registered);
  EXPECT_EQ(7, v.total);
  EXPECT_EQ(2u, v.adds);
  EXPECT_EQ("a count", v.description);
  EXPECT_STREQ("HostTest/count", g_testCount.GetName());

  vell::UseManualClock();
  {
    // The stopwatch adds its time when it goes out of scope, so the clock must advance inside the
    // block and the total be read after it: 2500000 ns gives 2500 microseconds.
    KivStatisticsStopwatch stopwatch(g_testTime);
    vell::AdvanceManualClockNs(2500000);
  }
  vell::UseRealClock();
  EXPECT_EQ(2500, vell::GetStatistic("HostTest/time").total);  // microseconds
}

TEST(Log, Capture_RecordsChannelTypeAndText) {
  const KivLogChannel_t channel = {1, "_videoplayer", "Main", 0, 0};
  vell::SetLogEcho(false);
  vell::StartLogCapture();
  KIV::LogFuncChannel(channel, 0, 0, "%s %d", "hello", 7);
  // Lines are taken while the capture is still running, and the echo comes back on only after the
  // capture has stopped.
  std::vector<vell::LogLine> lines = vell::TakeLogLines();
  vell::StopLogCapture();
  vell::SetLogEcho(true);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("_videoplayer", lines[0].module);
  EXPECT_EQ("Main", lines[0].channel);
  EXPECT_EQ(0, lines[0].type);
  EXPECT_EQ("hello 7", lines[0].text);
}

TEST(MutexRegistry, Register_CountsPerNamePair) {
  int dummy = 0;
  // Registrations add up over the life of the process, so the test checks for one more than
  // before.
  uint64_t before = vell::MutexRegistrationCount("HostTest", "m_lock");
  KivRegisterMutex(&dummy, "HostTest", "m_lock");
  EXPECT_EQ(before + 1, vell::MutexRegistrationCount("HostTest", "m_lock"));
  EXPECT_EQ(&dummy, vell::LastMutexRegistration().mutex);
}

TEST(Profiler, Zones_RecordedOnlyWhileTracingAndWrittenAsChromeTrace) {
  { tmTaskletZone ignored(2, "HostTest::Untraced"); }
  vell::StartTrace();
  { tmTaskletZone zone(2, "HostTest::Traced"); }
  // The join guarantees that the zone has closed before it is counted. Zones from all threads
  // count together: one here and one on the main thread make 2.
  std::thread([] { tmTaskletZone zone(2, "HostTest::Traced"); }).join();
  EXPECT_EQ(2, vell::CountTraceZones("HostTest::Traced"));
  EXPECT_EQ(0, vell::CountTraceZones("HostTest::Untraced"));
  std::string path = ::testing::TempDir() + "host_test_trace.json";
  ASSERT_TRUE(vell::StopTrace(path.c_str()));
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_TRUE(f);
  // One byte less than the buffer is read, so the zeroed last byte still ends the text.
  char text[4096] = {};
  size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  std::string json(text, n);
  EXPECT_EQ(0u, json.find("{\"traceEvents\":["));
  EXPECT_NE(std::string::npos, json.find("\"name\":\"HostTest::Traced\",\"ph\":\"X\""));
  EXPECT_FALSE(vell::IsTracing());
}

// A listener that runs a scripted action on its first tick.
struct Listener : IVellEvents {
  int calls = 0;
  std::function<void()> onFirst;
  void OnVellEvent(int, void*) override {
    // The count goes up before the action runs, so an action that causes another call cannot start
    // itself again.
    if (calls++ == 0 && onFirst) onFirst();
  }
};

// Listeners are called in the order they registered, so a acts before b and c have had their turn.
// Removing b must take effect in the same tick, and removing a must not make the loop skip c.
TEST(Events, Tick_UnregisterSelfOrOtherAndRegisterDuringTick) {
  Listener a, b, c, late;
  ASSERT_TRUE(VeOS->RegisterEventListener(&a, 0));
  ASSERT_TRUE(VeOS->RegisterEventListener(&b, 0));
  ASSERT_TRUE(VeOS->RegisterEventListener(&c, 0));
  EXPECT_FALSE(VeOS->RegisterEventListener(&a, 0));  // already registered
  a.onFirst = [&] {
    VeOS->UnregisterEventListener(&a, 0);  // itself
    VeOS->UnregisterEventListener(&b, 0);  // one not yet called this tick
    VeOS->RegisterEventListener(&late, 0);
  };
  vell::Tick();
  EXPECT_EQ(1, a.calls);
  EXPECT_EQ(0, b.calls);
  EXPECT_EQ(1, c.calls);
  EXPECT_EQ(0, late.calls);  // first called on the next tick
  vell::Tick();
  EXPECT_EQ(1, a.calls);
  EXPECT_EQ(2, c.calls);
  EXPECT_EQ(1, late.calls);
  // Only c and late are left, since a removed itself and b.
  EXPECT_EQ(2u, vell::ListenerCount());
  VeOS->UnregisterEventListener(&c, 0);
  VeOS->UnregisterEventListener(&late, 0);
  EXPECT_FALSE(VeOS->UnregisterEventListener(&c, 0));
  EXPECT_EQ(0u, vell::ListenerCount());
}

// A tick started from inside a listener returns false and calls nobody, while the outer tick goes
// on to b as usual.
TEST(Events, Tick_InsideATickRunsNoFrame) {
  Listener a, b;
  ASSERT_TRUE(VeOS->RegisterEventListener(&a, 0));
  ASSERT_TRUE(VeOS->RegisterEventListener(&b, 0));
  // Starts as true, so the false expected below can only come from the nested call.
  bool nested = true;
  a.onFirst = [&] {
    EXPECT_TRUE(vell::InTick());
    nested = vell::Tick();
  };
  EXPECT_TRUE(vell::Tick());
  EXPECT_FALSE(nested);
  EXPECT_EQ(1, a.calls) << "no listener ran twice in one frame";
  EXPECT_EQ(1, b.calls);
  EXPECT_FALSE(vell::InTick());
  EXPECT_TRUE(vell::Tick());
  EXPECT_EQ(2, b.calls);
  VeOS->UnregisterEventListener(&a, 0);
  VeOS->UnregisterEventListener(&b, 0);
}

}  // namespace
