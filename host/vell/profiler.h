// Profiler zones of the engine core. A zone is a no-op unless a trace is
// running; then each zone is recorded with its thread, name, begin and end and
// written as a Chrome trace (chrome://tracing, Perfetto) when the trace stops.
#pragma once

#include <cstdint>

class tmTaskletZone {
 public:
  // `name` must stay valid until the trace is written (static text in practice).
  tmTaskletZone(int flags, const char* name);
  ~tmTaskletZone();
  tmTaskletZone(const tmTaskletZone&) = delete;
  tmTaskletZone& operator=(const tmTaskletZone&) = delete;

 private:
  const char* m_name;
  uint64_t m_begin;  // 0 when no trace was running at construction
};

namespace vell {

void StartTrace();
// Writes the zones recorded since StartTrace to `path` and stops; returns
// false if the file could not be written.
bool StopTrace(const char* path);
bool IsTracing();
// Number of zones recorded so far in the running trace with that name.
int CountTraceZones(const char* name);

}  // namespace vell
