#include "wav_sink.h"

#include <cstring>
#include <vector>

namespace {

// The playback thread keeps this much audio written ahead of what is
// "heard", like a device buffer.
constexpr MediaTime kLeadNs = 200 * kNanosecondsPerMillisecond;

void PutLe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

WavSink::WavSink(const char* path) : m_file(std::fopen(path, "wb")) {
  static const uint8_t kHeaderSpace[44] = {};
  if (m_file) std::fwrite(kHeaderSpace, 1, sizeof kHeaderSpace, m_file);
}

WavSink::~WavSink() {
  Stop();
  FinishFile();
}

// The controller starts the sink again after every seek with the same
// queue; the playback thread keeps running then, since stopping the queue
// would end the audio the decoder is about to refill it with.
void WavSink::Start(const AudioMetadata& metadata, PcmQueue& queue) {
  if (m_thread.Joinable() && m_queue == &queue) {
    KivLock lock(m_mutex);
    m_ended = false;
    return;
  }
  Stop();
  {
    KivLock lock(m_mutex);
    m_rate = metadata.sampleRate ? metadata.sampleRate : 48000;
    if (m_channels == 0) m_channels = metadata.channels ? metadata.channels : 2;
    m_ended = false;
    m_clock.Start();
  }
  m_queue = &queue;
  m_stop = false;
  m_thread = KivThread(&WavSink::PlaybackThread, this);
}

void WavSink::Stop() {
  m_stop = true;
  if (m_queue) m_queue->Stop();
  if (m_thread.Joinable()) m_thread.Join();
  m_queue = nullptr;
}

void WavSink::Pause() {
  KivLock lock(m_mutex);
  m_pauses++;
  m_clock.Pause();
}

void WavSink::Resume() {
  KivLock lock(m_mutex);
  m_pauses--;
  m_clock.Resume();
}

MediaTime WavSink::PlayedNs() {
  MediaTime wall = m_clock.GetElapsed() - m_clockAtBase;
  MediaTime written = m_rate ? m_samplesSinceBase * kNanosecondsPerSecond / m_rate : 0;
  return wall < written ? wall : written;
}

MediaTime WavSink::GetMediaTime() {
  KivLock lock(m_mutex);
  return m_base + PlayedNs();
}

bool WavSink::IsFinished() {
  KivLock lock(m_mutex);
  MediaTime written = m_rate ? m_samplesSinceBase * kNanosecondsPerSecond / m_rate : 0;
  return m_ended && PlayedNs() >= written;
}

uint64_t WavSink::SamplesWritten() {
  KivLock lock(m_mutex);
  return m_samplesTotal;
}

uint32_t WavSink::Gaps() {
  KivLock lock(m_mutex);
  return m_gaps;
}

void WavSink::PlaybackThread() {
  while (!m_stop) {
    PcmQueue::Handle frame = m_queue->Pop();
    if (!frame) {
      KivLock lock(m_mutex);
      m_ended = true;
      return;
    }
    if (frame->IsStartMarker()) {
      KivLock lock(m_mutex);
      m_base = frame->timestamp;
      m_clockAtBase = m_clock.GetElapsed();
      m_samplesSinceBase = 0;
      continue;
    }
    {
      KivLock lock(m_mutex);
      MediaTime wall = m_clock.GetElapsed() - m_clockAtBase;
      MediaTime written = m_rate ? m_samplesSinceBase * kNanosecondsPerSecond / m_rate : 0;
      if (wall > written + 20 * kNanosecondsPerMillisecond && !m_clock.IsPaused()) {
        m_gaps++;  // the decoder fell behind the device: skip the silence
        m_clockAtBase += wall - written;
      }
    }
    Write(*frame.Get());
    // Hold back like a device buffer: wait until the written audio is
    // at most kLeadNs ahead of what is heard.
    for (;;) {
      MediaTime ahead;
      {
        KivLock lock(m_mutex);
        MediaTime written = m_samplesSinceBase * kNanosecondsPerSecond / m_rate;
        ahead = written - PlayedNs();
      }
      if (ahead <= kLeadNs || m_stop || m_queue->IsStopped()) break;
      KivThreadSleep(5);
    }
  }
}

void WavSink::Write(const PcmFrame& frame) {
  if (m_file && frame.channels > 0) {
    // The file keeps the layout of the first format; other channel counts
    // are folded onto it so the file stays readable.
    std::vector<int16_t> out(size_t(frame.samples) * m_channels);
    for (int32_t j = 0; j < frame.samples; ++j) {
      for (uint32_t c = 0; c < m_channels; ++c) {
        out[size_t(j) * m_channels + c] = frame.data[size_t(j) * frame.channels + (c % uint32_t(frame.channels))];
      }
    }
    std::fwrite(out.data(), 2, out.size(), m_file);
  }
  KivLock lock(m_mutex);
  m_samplesSinceBase += uint64_t(frame.samples);
  m_samplesTotal += uint64_t(frame.samples);
}

void WavSink::FinishFile() {
  if (!m_file) return;
  // The header goes in last, when the sizes are known; the data went after
  // a 44-byte gap at the start.
  long end = std::ftell(m_file);
  uint32_t dataBytes = end > 44 ? uint32_t(end - 44) : 0;
  uint32_t channels = m_channels ? m_channels : 2;
  uint32_t rate = m_rate ? m_rate : 48000;
  std::vector<uint8_t> h;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  PutLe(h, 36 + dataBytes, 4);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLe(h, 16, 4);
  PutLe(h, 1, 2);  // PCM
  PutLe(h, channels, 2);
  PutLe(h, rate, 4);
  PutLe(h, rate * channels * 2, 4);
  PutLe(h, channels * 2, 2);
  PutLe(h, 16, 2);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  PutLe(h, dataBytes, 4);
  std::fseek(m_file, 0, SEEK_SET);
  std::fwrite(h.data(), 1, h.size(), m_file);
  std::fclose(m_file);
  m_file = nullptr;
}
