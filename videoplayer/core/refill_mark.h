// A frame queue's refill mark. A producer that found the queue full is
// woken by the consumer's pops only once the queue is down to the mark, in
// the bound's measure (entries, or the span of timestamps), and then refills
// it in one run instead of waking for every entry taken: the Vorbis decoder
// sleeps while the sink takes 10 of its 30 frames, the reader while a
// second of its 30 s of audio goes. Without a mark every pop wakes the
// producer. Stop, Flush and Wake still wake it at once. The queue holds it
// under its lock.
#pragma once

#include <cstdint>

class RefillMark {
 public:
  // Before the queue's threads start; negative: no mark.
  void Set(int64_t level) { m_level = level; }
  bool IsSet() const { return m_level >= 0; }

  // After a pop that left the queue at `measure`: whether to wake the producer.
  bool WakesProducerAt(int64_t measure) const { return !IsSet() || measure <= m_level; }

  // The producer found no room and sleeps, or has woken (a push, a flush).
  void Park() { m_parked = true; }
  void Unpark() { m_parked = false; }

  // A producer asleep until the mark has filled the queue as far as it
  // will: whoever waits for a full queue (the controller's buffering) must
  // not wait for a refill that only comes at the mark, so the queue counts
  // as full meanwhile.
  bool HoldsQueueFull() const { return IsSet() && m_parked; }

 private:
  int64_t m_level = -1;
  bool m_parked = false;
};
