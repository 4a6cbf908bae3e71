// The media model: error texts, codec data ownership and the stopwatch.
#include <gtest/gtest.h>

#include <cstring>

#include "videoplayer/core/metadata.h"
#include "videoplayer/core/pausable_stopwatch.h"
#include "vell/clock.h"
#include "vell/memory.h"

namespace {

// Checks the error texts from a table, codec data copies by the live bytes under their allocation
// tag, and PausableStopwatch by advancing a manual clock. The clock and the forced allocation
// failures are state outside the objects under test, so each test that changes them has to put
// them back.
struct MessageCase {
  PlaybackErrors errors;
  const char* text;
};

TEST(PlaybackErrors, GetMessage_ReportsTheFirstErrorOnly) {
  // A given text outranks the codes, and the codes count from left to right: {0, 7, 1} yields the
  // generic text for the 7, not the video codec text for the 1.
  const MessageCase cases[] = {
      {{0, 0, 0, nullptr}, ""},
      {{1, 1, 1, nullptr}, "video stream is invalid (could not read metadata)"},
      {{2, 0, 0, nullptr}, "video stream is corrupt"},
      {{9, 0, 0, nullptr}, "unexpected error"},
      {{0, 7, 1, nullptr}, "unexpected error"},
      {{0, 1, 0, nullptr}, "audio codec is not supported"},
      {{0, 0, 1, nullptr}, "video codec is not supported"},
      {{0, 0, 5, nullptr}, "unexpected error"},
      {{1, 1, 1, "video not initialized"}, "video not initialized"},
  };
  for (const MessageCase& c : cases) {
    EXPECT_STREQ(c.text, c.errors.GetMessage());
    EXPECT_EQ(std::strlen(c.text) != 0, c.errors.HasError());
  }
}

TEST(CodecInitializationData, Copy_IsDeepAndEmptyCopyFreesTheTarget) {
  const char* tag = "CodecInitializationData/data";
  // Usage is compared with this starting value, so bytes already live under the tag do not disturb
  // the checks.
  uint64_t before = vell::GetTagUsage(tag).liveBytes;
  {
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    CodecInitializationData a;
    ASSERT_TRUE(a.Assign(bytes, 5));
    CodecInitializationData b(a);
    // Fatal, because comparing a shared buffer with itself below would pass without proving a
    // copy.
    ASSERT_NE(a.data, b.data);
    EXPECT_EQ(0, std::memcmp(a.data, b.data, 5));
    EXPECT_EQ(before + 10, vell::GetTagUsage(tag).liveBytes);
    CodecInitializationData& alias = b;
    // An assignment that freed the target first would lose the very bytes it is about to copy.
    b = alias;  // self-assignment changes nothing
    EXPECT_EQ(5u, b.size);
    CodecInitializationData empty;
    b = empty;
    EXPECT_EQ(nullptr, b.data);
    EXPECT_EQ(0u, b.size);
    // Only a's 5 bytes remain; b's 5 were freed when it took the empty value.
    EXPECT_EQ(before + 5, vell::GetTagUsage(tag).liveBytes);

    AudioMetadata m;
    m.channels = 2;
    m.codecData[2] = a;
    // Copying the whole metadata record must deep-copy its codec data too, or both records would
    // own one buffer.
    AudioMetadata copy = m;
    EXPECT_EQ(2u, copy.channels);
    EXPECT_NE(m.codecData[2].data, copy.codecData[2].data);
  }
  EXPECT_EQ(before, vell::GetTagUsage(tag).liveBytes);
}

TEST(CodecInitializationData, AllocationFails_LeavesTheRecordEmpty) {
  const uint8_t bytes[] = {1, 2, 3};
  CodecInitializationData a;
  vell::FailAllocationsWithTag("CodecInitializationData/data");
  EXPECT_FALSE(a.Assign(bytes, 3));
  vell::ClearAllocationFailures();
  EXPECT_EQ(nullptr, a.data);
  // The size must be 0 along with the null pointer, or a reader would trust 3 bytes that do not
  // exist.
  EXPECT_EQ(0u, a.size);
}

class StopwatchTest : public ::testing::Test {
 protected:
  void SetUp() override { vell::UseManualClock(10000000); }  // 10 MHz: a tick is 100 ns
  // Runs after a failed assertion too, so the manual clock does not leak into later tests.
  void TearDown() override { vell::UseRealClock(); }
  static void Ticks(uint64_t n) { vell::AdvanceManualClock(n); }
};

TEST_F(StopwatchTest, Elapsed_HasMicrosecondResolution) {
  PausableStopwatch w;
  w.Start();
  Ticks(15);  // 1.5 us
  // 1500 ns is cut down to whole microseconds, giving 1000; rounding to nearest would give 2000.
  EXPECT_EQ(1000u, w.GetElapsed());
}

TEST_F(StopwatchTest, NeverStarted_ReadsZeroEvenWhilePaused) {
  PausableStopwatch w;
  EXPECT_EQ(0u, w.GetElapsed());
  w.Pause();
  Ticks(100);
  EXPECT_EQ(0u, w.GetElapsed());
  EXPECT_TRUE(w.IsPaused());
  EXPECT_FALSE(w.IsStarted());
}

TEST_F(StopwatchTest, PausedTwice_NeedsTwoResumes) {
  PausableStopwatch w;
  w.Start();
  Ticks(10000);  // 1 ms
  w.Pause();
  w.Pause();
  Ticks(10000);
  w.Resume();
  Ticks(10000);
  // Only the first 1 ms counts: the second passed under two pauses and the third under the one
  // still held.
  EXPECT_EQ(1000000u, w.GetElapsed());
  w.Resume();
  Ticks(10000);
  EXPECT_EQ(2000000u, w.GetElapsed());
}

TEST_F(StopwatchTest, StartWhilePaused_ResetsToZeroAndStaysPaused) {
  PausableStopwatch w;
  w.Start();
  Ticks(50000);
  w.Pause();
  // Start discards the 5 ms counted so far but keeps the pause, so counting waits for Resume.
  w.Start();
  Ticks(50000);
  EXPECT_EQ(0u, w.GetElapsed());
  EXPECT_TRUE(w.IsPaused());
  w.Resume();
  Ticks(10000);
  EXPECT_EQ(1000000u, w.GetElapsed());
}

// Each piece runs at the rate set when it began; what was read stands.
TEST_F(StopwatchTest, SetRate_ReadingIsPiecewiseAcrossChangesAndPauses) {
  PausableStopwatch w;
  w.Start();
  Ticks(10000000);  // 1 s at 1
  // The second already run must be banked at rate 1 before the switch, or it would read as 2 s.
  w.SetRate(2.0);
  EXPECT_EQ(1000000000u, w.GetElapsed());
  Ticks(10000000);  // 1 s at 2
  EXPECT_EQ(3000000000u, w.GetElapsed());
  w.Pause();
  Ticks(10000000);
  // Changing the rate during a pause leaves the 3 s reading alone and affects only time after
  // Resume.
  w.SetRate(0.5);
  EXPECT_EQ(3000000000u, w.GetElapsed());
  w.Resume();
  Ticks(10000000);  // 1 s at 0.5
  EXPECT_EQ(3500000000u, w.GetElapsed());
  w.Start();  // the rate survives a new start
  Ticks(10000000);
  EXPECT_EQ(500000000u, w.GetElapsed());
}

// At 1 GHz a tick is 1 ns, so ten hours are 3.6e13 ticks. Multiplying that by 1e9, or even by 1e6,
// before dividing by the frequency would pass the 64-bit limit of about 1.8e19.
TEST(Stopwatch, LongRun_DoesNotWrapOnANanosecondCounter) {
  vell::UseManualClock(1000000000ull);
  PausableStopwatch w;
  w.Start();
  const uint64_t tenHours = 10ull * 3600 * 1000000000ull;
  vell::AdvanceManualClock(tenHours);
  EXPECT_EQ(tenHours, w.GetElapsed());
  // This test does not use the fixture, so it has to restore the real clock itself.
  vell::UseRealClock();
}

}  // namespace
