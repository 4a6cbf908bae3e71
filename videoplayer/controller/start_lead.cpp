#include "videoplayer/controller/start_lead.h"

#include <cstdint>

namespace {

// The arrival rate is measured over at least this much wall time before it
// is believed: a stream's first reads come in bursts.
constexpr MediaTime kArrivalWindow = 200 * kNanosecondsPerMillisecond;
// The measured rate counts for this much less, so that a stream that barely
// keeps up is not started on a reading that jitter made too kind.
constexpr uint64_t kArrivalMarginPercent = 90;

}  // namespace

bool StartLead::IsReached(MediaTime read, MediaTime base, MediaTime elapsed, MediaTime duration) {
  if (m_lead == 0 || read < base) return false;
  const MediaTime lead = read - base;
  if (!m_measured) {
    m_measured = true;
    m_arrivalFrom = read;
    m_arrivalSince = elapsed;
  }
  if (lead < m_lead) return false;
  if (!m_byArrival) return true;
  const MediaTime wall = elapsed - m_arrivalSince;
  if (wall < kArrivalWindow || read <= m_arrivalFrom) return false;
  // rate = arrived / wall, taken at kArrivalMarginPercent.
  const double arrived = double(read - m_arrivalFrom) * double(kArrivalMarginPercent) / 100.0;
  const double rate = arrived / double(wall);
  if (rate >= 1.0) return true;
  if (duration == 0) return false;
  const double left = duration > read ? double(duration - read) : 0.0;
  return double(lead) >= double(m_lead) + left * (1.0 / rate - 1.0);
}
