/*
 * Zone destructors append timed records to one mutex-guarded list while the trace flag is set, and
 * stopping swaps that list out and writes it as JSON. The flag is read without the lock, so a zone
 * built with no trace running costs one relaxed load. Zones are stored in the order they end, so
 * on one thread a nested zone comes before its enclosing one.
 */
#include "vell/profiler.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>
#include <sys/syscall.h>

namespace {

struct Zone {
  const char* name;
  long thread;
  uint64_t beginUs;
  uint64_t endUs;
};

std::atomic<bool> g_tracing{false};
std::mutex g_mutex;  // guards g_zones
std::vector<Zone> g_zones;

uint64_t NowUs() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The added 1 keeps a real begin time from being 0, which marks a zone built with no trace
  // running.
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + 1;
}

}  // namespace

tmTaskletZone::tmTaskletZone(int /*flags*/, const char* name)
    : m_name(name), m_begin(g_tracing.load(std::memory_order_relaxed) ? NowUs() : 0) {}

tmTaskletZone::~tmTaskletZone() {
  if (m_begin == 0 || !g_tracing.load(std::memory_order_relaxed)) return;
  Zone zone{m_name, long(syscall(SYS_gettid)), m_begin, NowUs()};
  std::lock_guard<std::mutex> lock(g_mutex);
  g_zones.push_back(zone);
}

namespace vell {

void StartTrace() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Drops leftovers: a destructor may pass the flag test and then push after StopTrace has swapped
  // the list out.
  g_zones.clear();
  g_tracing = true;
}

bool StopTrace(const char* path) {
  std::vector<Zone> zones;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_tracing = false;
    // Swapping keeps the file writing outside the lock; the zones are gone even if the file cannot
    // be opened.
    zones.swap(g_zones);
  }
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  std::fprintf(f, "{\"traceEvents\":[\n");
  for (size_t i = 0; i < zones.size(); ++i) {
    const Zone& z = zones[i];
    std::fprintf(f, "%s{\"name\":\"%s\",\"ph\":\"X\",\"pid\":1,\"tid\":%ld,\"ts\":%llu,\"dur\":%llu}\n",
                 i ? "," : "", z.name, z.thread, (unsigned long long)z.beginUs,
                 (unsigned long long)(z.endUs - z.beginUs));
  }
  std::fprintf(f, "]}\n");
  return std::fclose(f) == 0;
}

bool IsTracing() { return g_tracing.load(); }

int CountTraceZones(const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  for (const Zone& z : g_zones) n += std::strcmp(z.name, name) == 0;
  return n;
}

}  // namespace vell
