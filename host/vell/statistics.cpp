/*
 * Totals live in one mutex-guarded map keyed by name; an entry holds just its name and looks its
 * value up on each Add. Two entries with the same name therefore share one total. Stopwatches feed
 * the same path from their destructor, after converting clock ticks to microseconds.
 */
#include "vell/statistics.h"

#include <map>
#include <mutex>

#include "vell/clock.h"

namespace {

struct Stats {
  std::mutex mutex;  // guards values
  std::map<std::string, vell::StatisticValue> values;
};

Stats& S() {
  // Never deleted, so entries and stopwatches used during static destruction still find the map.
  static Stats* stats = new Stats;  // entries register during static init
  return *stats;
}

}  // namespace

KivStaticStatisticsEntry::KivStaticStatisticsEntry(const char* name, bool /*perFrame*/,
                                                   KivStatisticsType_t type, const char* description)
    : m_name(name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // A repeated name keeps its total and takes the new type and description.
  vell::StatisticValue& v = S().values[name];
  v.registered = true;
  v.type = type;
  v.description = description ? description : "";
}

void KivStaticStatisticsEntry::Add(int64_t value) {
  std::lock_guard<std::mutex> lock(S().mutex);
  vell::StatisticValue& v = S().values[m_name];
  v.total += value;
  v.adds++;
}

KivStatisticsStopwatch::KivStatisticsStopwatch(KivStaticStatisticsEntry& entry)
    : m_entry(&entry), m_start(KivGetTimestamp()) {}

KivStatisticsStopwatch::~KivStatisticsStopwatch() {
  uint64_t ticks = KivGetTimestamp() - m_start;
  uint64_t frequency = KivGetTimestampFrequency();
  // Multiplying in double avoids 64-bit overflow; at 10000000 ticks a second, 25000 ticks become
  // 2500 microseconds, with fractions cut off.
  m_entry->Add(int64_t(ticks * 1000000.0 / double(frequency)));
}

namespace vell {

StatisticValue GetStatistic(const char* name) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().values.find(name);
  return it == S().values.end() ? StatisticValue{} : it->second;
}

std::vector<std::string> StatisticNames() {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::vector<std::string> names;
  for (auto& [name, value] : S().values) names.push_back(name);
  return names;
}

void ResetStatistics() {
  std::lock_guard<std::mutex> lock(S().mutex);
  for (auto& [name, value] : S().values) {
    value.total = 0;
    value.adds = 0;
  }
}

}  // namespace vell
