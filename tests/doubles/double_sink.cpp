#include "tests/doubles/double_sink.h"

#include <gtest/gtest.h>

#include "tests/doubles/double_registry.h"

namespace doubles {

DoubleSink::~DoubleSink() {
  if (m_thread.Joinable()) {
    ADD_FAILURE() << "sink destroyed while playing: Stop was never called";
    if (m_queue) m_queue->Stop();
    m_thread.Join();
  }
}

void DoubleSink::Start(const AudioMetadata& metadata, PcmQueue& queue) {
  m_starts++;
  m_metadata = &metadata;
  if (m_thread.Joinable()) {
    // A restart after a seek replaces the source; here it is the same queue.
    if (&queue != m_queue) ADD_FAILURE() << "sink restarted on another queue while playing";
    return;
  }
  m_queue = &queue;
  if (m_playsOnStart) m_thread = KivThread(&DoubleSink::PlaybackThread, this);
}

// The controller stops the decoded queues first, so a playback thread waiting
// on the PCM queue has been released and the join returns.
void DoubleSink::Stop() {
  m_stops++;
  Doubles& doubles = Doubles::Get();
  doubles.Record(doubles.DecodedQueuesStopped() ? "sink.Stop(decoded queues stopped)"
                                                : "sink.Stop(decoded queues open)");
  if (m_thread.Joinable() && !m_queue->IsStopped()) {
    ADD_FAILURE() << "sink stopped while its PCM queue is open";
    m_queue->Stop();
  }
  m_thread.Join();
}

void DoubleSink::PlaybackThread() {
  while (m_queue->Pop()) {
  }
}

}  // namespace doubles
