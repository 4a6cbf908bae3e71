// The decode threads a stream gets from its pixel rate, and the process-wide
// budget the threads beyond each decoder's own come from.
#include <gtest/gtest.h>

#include "videoplayer/core/decode_threads.h"

namespace {

constexpr MediaTime kSecond = 1000000000;

// Only what one core cannot decode gets more threads: 1080p and 4K30 stay on
// one; above that one thread per further core's worth begun, up to the cap.
TEST(DecodeThreads, PixelRate_ChoosesThreads) {
  struct Case {
    const char* name;
    uint32_t width, height, framesPerSecond;
    uint32_t threads;
  };
  const Case cases[] = {
      {"720p30", 1280, 720, 30, 1},    {"1080p30", 1920, 1080, 30, 1},
      {"1080p60", 1920, 1080, 60, 1},  {"1080p120", 1920, 1080, 120, 1},
      {"4K30", 3840, 2160, 30, 1},     {"4K31", 3840, 2160, 31, 2},
      {"4K60", 3840, 2160, 60, 2},     {"4K120", 3840, 2160, 120, 4},
      {"8K30", 7680, 4320, 30, 4},     {"8K60", 7680, 4320, 60, 8},
      {"8K120", 7680, 4320, 120, 8},
  };
  for (const Case& c : cases) {
    const uint64_t rate = PixelRate(c.width, c.height, kSecond / c.framesPerSecond);
    EXPECT_EQ(DecodeThreadsFor(rate), c.threads) << c.name;
  }
}

TEST(DecodeThreads, UnknownOrOddSpacing_OneThreadOrCapped) {
  EXPECT_EQ(PixelRate(3840, 2160, 0), 0u);
  EXPECT_EQ(DecodeThreadsFor(0), 1u);
  EXPECT_EQ(DecodeThreadsFor(PixelRate(16384, 16384, 1)), kMostDecodeThreads);
}

// Each decoder takes what is left up to its want; what goes back serves the
// next; a decoder gets its own thread even from an empty budget.
TEST(DecodeThreadBudget, TakeAndGiveBack_NeverBeyondTheBudget) {
  DecodeThreadBudget budget(3);
  EXPECT_EQ(budget.Take(1), 1u);
  EXPECT_EQ(budget.Available(), 3u);
  EXPECT_EQ(budget.Take(2), 2u);
  EXPECT_EQ(budget.Take(4), 3u);  // 2 extra left of 3
  EXPECT_EQ(budget.Available(), 0u);
  EXPECT_EQ(budget.Take(8), 1u);
  budget.GiveBack(3);
  EXPECT_EQ(budget.Available(), 2u);
  budget.GiveBack(1);
  EXPECT_EQ(budget.Available(), 2u);
}

// Sixteen 4K60 players on a budget of 7 start 7 extra threads, not 16.
TEST(DecodeThreadBudget, ManyLargePlayers_ShareTheBudget) {
  DecodeThreadBudget budget(7);
  const uint64_t rate4k60 = PixelRate(3840, 2160, kSecond / 60);
  DecodeThreadLease leases[16];
  uint32_t threads = 0;
  for (DecodeThreadLease& lease : leases) threads += lease.Take(budget, rate4k60);
  EXPECT_EQ(threads, 16u + 7u);
  EXPECT_EQ(budget.Available(), 0u);
  for (DecodeThreadLease& lease : leases) lease.Release();
  EXPECT_EQ(budget.Available(), 7u);
  {
    DecodeThreadLease lease;
    EXPECT_EQ(lease.Take(budget, rate4k60), 2u);
    EXPECT_EQ(lease.Take(budget, PixelRate(1920, 1080, kSecond / 30)), 1u);  // retaken: the extra went back
    EXPECT_EQ(budget.Available(), 7u);
    EXPECT_EQ(lease.Take(budget, rate4k60), 2u);
  }
  EXPECT_EQ(budget.Available(), 7u);  // given back at destruction
}

}  // namespace
