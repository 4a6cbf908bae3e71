// Engine statistics. Entries are static objects built at load time; any
// thread may Add. Totals are readable for tools and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum KivStatisticsType_t {
  KivStatisticsType_Count = 0,  // a plain sum
  KivStatisticsType_Time = 3,   // a sum of durations; stopwatches add microseconds
};

class KivStaticStatisticsEntry {
 public:
  // `name` and `description` must be static text.
  KivStaticStatisticsEntry(const char* name, bool perFrame, KivStatisticsType_t type,
                           const char* description);
  void Add(int64_t value);
  const char* GetName() const { return m_name; }

 private:
  const char* m_name;
};

// Adds the time from its construction to its destruction, in microseconds,
// to `entry`. Used on whichever thread does the timed work.
class KivStatisticsStopwatch {
 public:
  explicit KivStatisticsStopwatch(KivStaticStatisticsEntry& entry);
  ~KivStatisticsStopwatch();
  KivStatisticsStopwatch(const KivStatisticsStopwatch&) = delete;
  KivStatisticsStopwatch& operator=(const KivStatisticsStopwatch&) = delete;

 private:
  KivStaticStatisticsEntry* m_entry;
  uint64_t m_start;
};

namespace vell {

struct StatisticValue {
  int64_t total = 0;
  uint64_t adds = 0;  // number of Add calls
  bool registered = false;
  int type = 0;
  std::string description;
};

StatisticValue GetStatistic(const char* name);
std::vector<std::string> StatisticNames();
// Zeroes every total (entries stay registered).
void ResetStatistics();

}  // namespace vell
