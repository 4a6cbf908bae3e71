// StartLead: when initial buffering may end on the media read ahead, with
// and without the arrival rate, for steps of (read, time buffered).
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller_test_support.h"
#include "videoplayer/controller/start_lead.h"

namespace {

using namespace controllertest;

struct Step {
  MediaTime read, elapsed;
  bool reached;
};
struct LeadCase {
  const char* name;
  MediaTime lead;
  bool byArrival;
  MediaTime base, duration;
  std::vector<Step> steps;
};

TEST(StartLeadTest, IsReached_OnTheLeadReadAndTheRateItArrivesAt) {
  const LeadCase cases[] = {
      {"no lead: never", 0, true, 0, 10 * kSecond, {{20 * kSecond, kSecond, false}}},
      {"the lead read ahead", kSecond, false, 0, 0,
       {{Ms(999), 0, false}, {kSecond, 0, true}}},
      {"counted from the position", kSecond, false, 5 * kSecond, 0,
       {{Ms(900), 0, false}, {5 * kSecond + Ms(999), 0, false}, {6 * kSecond, 0, true}}},
      {"by arrival: not before 200 ms of it", kSecond, true, 0, 0,
       {{Ms(500), 0, false}, {5 * kSecond, Ms(199), false}, {5 * kSecond, Ms(200), true}}},
      // 1 s arrived in 1 s counts as 0.9 s per second.
      {"by arrival, slower than playing, no duration: never", kSecond, true, 0, 0,
       {{Ms(500), 0, false}, {Ms(1500), kSecond, false}}},
      {"by arrival, slower: the lead plus what it loses till the end (1.94 s)", kSecond, true, 0,
       10 * kSecond, {{Ms(500), 0, false}, {Ms(1500), kSecond, false}}},
      {"by arrival, slower, 5 s file: needs 1.39 s", kSecond, true, 0, 5 * kSecond,
       {{Ms(500), 0, false}, {Ms(1500), kSecond, true}}},
      // From the reading before the position, 2.2 s in 3 s would count as 0.66.
      {"by arrival, measured from the first reading at the position", kSecond, true, 2 * kSecond,
       0, {{kSecond, 0, false}, {2 * kSecond, 2 * kSecond, false}, {Ms(3200), 3 * kSecond, true}}},
  };
  for (const LeadCase& k : cases) {
    SCOPED_TRACE(k.name);
    StartLead lead;
    lead.Set(k.lead, k.byArrival);
    lead.BeginMeasure();
    for (const Step& s : k.steps) {
      SCOPED_TRACE(s.elapsed);
      EXPECT_EQ(s.reached, lead.IsReached(s.read, k.base, s.elapsed, k.duration));
    }
  }
}

// After a seek the rate is measured again: the reading before it says
// nothing about how fast the new position arrives.
TEST(StartLeadTest, BeginMeasure_StartsTheArrivalAfresh) {
  StartLead lead;
  lead.Set(kSecond, true);
  lead.BeginMeasure();
  EXPECT_FALSE(lead.IsReached(0, 0, 0, 0));
  EXPECT_TRUE(lead.IsReached(10 * kSecond, 0, kSecond, 0)) << "10 s arrived in 1 s";
  lead.BeginMeasure();
  EXPECT_FALSE(lead.IsReached(10 * kSecond, 0, 2 * kSecond, 0)) << "measured from here: not 200 ms of it yet";
  EXPECT_FALSE(lead.IsReached(11 * kSecond, 0, 3 * kSecond, 0)) << "1 s in 1 s: 0.9";
  lead.Set(0, true);
  EXPECT_FALSE(lead.IsByArrival()) << "no lead, no arrival rule";
}

}  // namespace
