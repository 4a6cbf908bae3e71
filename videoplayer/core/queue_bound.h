// How full a frame queue may get, and how full it is: a count of entries,
// or (the encoded audio queue) the span of timestamps between its newest and
// its oldest entry, so that the reader stays a fixed stretch of audio ahead
// whatever the packets' length. The queue holds it under its lock.
#pragma once

#include <cstdint>
#include <deque>

#include "videoplayer/core/frame_handle.h"

// The span bound of the encoded audio queue, in nanoseconds.
struct SpanLimit {
  int64_t nanoseconds;
};

template <class T>
class QueueBound {
 public:
  using Entries = std::deque<FrameHandle<T>>;

  explicit QueueBound(uint32_t entries) : m_spanBounded(false), m_limit(entries) {}
  explicit QueueBound(SpanLimit span) : m_spanBounded(true), m_limit(span.nanoseconds) {}

  // Whether a push may add an entry beside `entries` and, when `lent`, a
  // frame out on loan, which still takes its place under a count bound. An
  // empty span-bounded queue takes any frame, and the new frame's own
  // timestamp does not count, so one holding a single frame takes a second.
  bool HasRoom(const Entries& entries, bool lent) const {
    if (!m_spanBounded) return uint32_t(entries.size() + (lent ? 1 : 0)) < uint32_t(m_limit);
    return entries.empty() || Measure(entries) < m_limit;
  }

  // How full `entries` are in the bound's own measure: their count, or
  // newest minus oldest timestamp (0 when empty).
  int64_t Measure(const Entries& entries) const {
    if (!m_spanBounded) return int64_t(entries.size());
    if (entries.empty()) return 0;
    return int64_t(FrameTimestamp(entries.back().Get()) - FrameTimestamp(entries.front().Get()));
  }

  // The count bound (count-bounded queues).
  void SetCount(uint32_t entries) { m_limit = entries; }
  // The span bound (span-bounded queues).
  void SetSpan(SpanLimit span) { m_limit = span.nanoseconds; }
  uint32_t Count() const { return uint32_t(m_limit); }
  bool IsSpanBounded() const { return m_spanBounded; }

 private:
  bool m_spanBounded;
  int64_t m_limit;  // entries, or nanoseconds when span-bounded
};
