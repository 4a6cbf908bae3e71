#include "videoplayer/controller/media_clock.h"

MediaClock::MediaClock(IAudioSink* sink) : m_sink(sink) {
  if (sink) sink->SetRate(m_rate);
}

// m_endClock follows the sink's pauses from the start, so that whenever the
// sink's audio ends it starts with the pauses the sink holds.
void MediaClock::Pause() {
  if (m_sink) {
    m_sink->Pause();
    m_sinkPauses++;
    m_endClock.Pause();
  } else {
    m_stopwatch.Pause();
  }
}

void MediaClock::Resume() {
  if (m_sink) {
    m_sink->Resume();
    m_sinkPauses--;
    m_endClock.Resume();
  } else {
    m_stopwatch.Resume();
  }
}

void MediaClock::SetSinkAside() {
  for (; m_sinkPauses > 0; --m_sinkPauses) {
    m_sink->Resume();
    m_stopwatch.Pause();
  }
  m_sink = nullptr;
}

void MediaClock::ReleaseSink() {
  if (!m_sink) return;
  for (; m_sinkPauses > 0; --m_sinkPauses) m_sink->Resume();
  m_sink = nullptr;
}

void MediaClock::SetRate(double rate) {
  m_rate = rate;
  m_stopwatch.SetRate(rate);
  m_endClock.SetRate(rate);
  if (m_sink) m_sink->SetRate(rate);
}

void MediaClock::Seek(MediaTime time) {
  m_seekBase = time;
  m_audioEnded = false;
}

void MediaClock::StartPlaying() {
  m_audioEnded = false;
  if (!m_sink) m_stopwatch.Start();  // reads 0 and stays paused until the resume
}

bool MediaClock::IsStartPending(PcmQueue* pcm) {
  return pcm && pcm->PeekMatches(0, [](const PcmFrame& f) { return f.IsStartMarker(); });
}

// A sink's clock stands still once its audio has run out, and pictures after
// the end of the audio would then never become due. From there the wall
// clock carries the media time on, paused and resumed with the sink.
void MediaClock::EndAudio(MediaTime heard) {
  m_audioEnded = true;
  m_audioEnd = heard;
  m_endClock.Start();  // keeps the pauses it shares with the sink
}

MediaTime MediaClock::Read(PcmQueue* pcm) const {
  if (!m_sink) return m_stopwatch.GetElapsed() + m_seekBase;
  if (m_audioEnded) return m_audioEnd + m_endClock.GetElapsed();
  // Read even when it is not used below (see the header).
  const MediaTime heard = m_sink->GetMediaTime();
  return IsStartPending(pcm) ? m_seekBase : heard;
}
