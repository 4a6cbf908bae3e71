#include "videoplayer/sinks/time_stretch.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>

// The stretch's piece: 30 ms, of which 8 ms (SoundTouch's overlap) blend
// into the next. The automatic choice (40 ms at 2 and above, 90 ms at 0.5
// and below) sounds no better on a tone (docs/platform.md) and lets the
// sound stray twice or three times as far from the pictures between two
// steps.
constexpr int kSequenceMs = 30;
constexpr int kOverlapMs = 8;
// Above 1 the stretch plays each piece at normal speed and then skips, so
// the sound heard strays (rate - 1) x half a piece beyond the overlap from
// the map on either side: 11 ms at 2 and 33 ms at 4 with 30 ms pieces, on
// top of the pictures' own 20 ms step. Pieces short enough to keep that
// within kStrayMs: 24 ms at 1.5, 16 ms at 2; above 2 the overlap halves
// and the pieces are the shortest SoundTouch plays, twice the overlap
// (8 ms: a 6 ms stray left at 4). A tone loses 4-17 dB against 30 ms
// pieces (docs/platform.md).
constexpr double kStrayMs = 4;
constexpr int kFastOverlapMs = 4;
// Of a frame: more than a microsecond's reading falls short of (0.2 of a
// frame at 192 kHz), far less than a frame.
constexpr double kFrameSlack = 0.25;

namespace {

int OverlapMs(double rate) { return rate > 2.0 ? kFastOverlapMs : kOverlapMs; }

int SequenceMs(double rate) {
  if (rate <= 1.0) return kSequenceMs;
  const int overlap = OverlapMs(rate);
  const int fit = int(2 * kStrayMs / (rate - 1.0)) + overlap;
  return std::clamp(fit, 2 * overlap, kSequenceMs);
}

// How far past its nominal start each piece may be taken, to join the
// last one best. SoundTouch's own choice (15 to 25 ms) is as long as a
// whole short piece and moves the sound that much further from its map;
// above 1 half a piece keeps the beeps' mean on the map (measured:
// tests/time_stretch_test.cpp). At and below 1: its own (0).
int SeekWindowMs(double rate) { return rate > 1.0 ? SequenceMs(rate) / 2 : 0; }

}  // namespace

TimeStretch::TimeStretch() : m_stretcher(std::make_unique<soundtouch::SoundTouch>()) {}

TimeStretch::~TimeStretch() = default;

void TimeStretch::SetRate(double rate) {
  m_wanted.store(std::clamp(rate, kMinRate, kMaxRate), std::memory_order_relaxed);
}

void TimeStretch::Configure(uint32_t sampleRate, int32_t channels) {
  if (sampleRate == m_sampleRate && channels == m_channels) return;
  m_sampleRate = sampleRate;
  m_channels = channels;
  m_mapRate = sampleRate;
  // SoundTouch takes 1 to 16 channels at any positive rate; outside that
  // the sound is not stretched (the caller bypasses a channel count of 0).
  if (sampleRate > 0 && channels >= 1 && channels <= 16) {
    m_stretcher->setSampleRate(sampleRate);
    m_stretcher->setChannels(uint32_t(channels));
  }
  Reset();
}

bool TimeStretch::Active() const {
  return m_sampleRate > 0 && m_channels >= 1 && m_channels <= 16 &&
         (GetRate() != 1.0 || m_mapped.load(std::memory_order_relaxed));
}

void TimeStretch::Reset() {
  m_stretcher->clear();
  m_rate = 1.0;
  m_input = 0;
  m_output = 0;
  m_bufferFrames = 0;
  KivLock lock(m_mutex);
  m_mapped = false;
  m_first = 0;
  m_count = 0;
}

const float* TimeStretch::Process(const float* in, uint32_t frames, uint32_t* outFrames) {
  const double rate = GetRate();
  if (rate != m_rate) {
    if (rate == 1.0) {
      // Back at 1 the sound goes through untouched again; what the
      // stretcher held (its latency's worth) is dropped, and the map skips
      // it with it.
      m_stretcher->clear();
      m_rate = rate;
      StartPiece(double(m_input), 0);
    } else {
      m_stretcher->setSetting(SETTING_OVERLAP_MS, OverlapMs(rate));
      m_stretcher->setSetting(SETTING_SEQUENCE_MS, SequenceMs(rate));
      m_stretcher->setSetting(SETTING_SEEKWINDOW_MS, SeekWindowMs(rate));
      m_stretcher->setTempo(rate);
      const double media = m_rate == 1.0 ? double(m_input) : MediaNow();
      m_rate = rate;
      StartPiece(media, LineOffset());
    }
  }
  m_input += frames;
  if (m_rate == 1.0) {
    m_output += frames;
    *outFrames = frames;
    return in;
  }
  m_stretcher->putSamples(in, frames);
  m_bufferFrames = 0;
  Receive();
  m_output += m_bufferFrames;
  *outFrames = m_bufferFrames;
  return m_buffer.data();
}

const float* TimeStretch::Drain(uint32_t* outFrames) {
  *outFrames = 0;
  if (m_rate == 1.0 || m_stretcher->numUnprocessedSamples() == 0) return nullptr;
  m_stretcher->flush();
  m_bufferFrames = 0;
  Receive();
  m_output += m_bufferFrames;
  *outFrames = m_bufferFrames;
  return m_bufferFrames ? m_buffer.data() : nullptr;
}

// Everything the stretcher has ready, appended to m_buffer (which grows to
// the largest call's output once and is reused).
void TimeStretch::Receive() {
  const size_t channels = size_t(m_channels);
  for (;;) {
    const uint32_t ready = m_stretcher->numSamples();
    if (ready == 0) break;
    const size_t need = (size_t(m_bufferFrames) + ready) * channels;
    if (m_buffer.size() < need) m_buffer.resize(need);
    const uint32_t got = m_stretcher->receiveSamples(m_buffer.data() + size_t(m_bufferFrames) * channels, ready);
    if (got == 0) break;
    m_bufferFrames += got;
  }
}

// A piece starts at the output given out so far and the media that output
// reaches on a straight line: the stretcher's output runs on from its input
// without a gap, so a new rate goes on from where the last one had got to;
// the first stretch after 1 (or after the base) starts at the input taken,
// and so does the untouched sound after a stretch, whose held input is
// dropped.
//
// Off that line by a constant: the stretch copies pieces of
// SETTING_NOMINAL_OUTPUT_SEQUENCE frames at normal speed, each overlapping
// the next by SETTING_OVERLAP_MS, and then steps back (rate < 1) or skips
// (rate > 1) to keep the rate. The sound heard runs (1 - rate) x a whole
// sequence (piece and overlap) behind the line when it steps back, and
// (rate - 1) x half a piece ahead when it skips. Measured with beeps
// through the stretch at 0.25, 0.5, 2 and 4 (the test); what is left is
// the staircase itself, within about 20 ms.
double TimeStretch::LineOffset() const {
  const double piece = double(m_stretcher->getSetting(SETTING_NOMINAL_OUTPUT_SEQUENCE));
  if (m_rate > 1.0) return (1.0 - m_rate) * piece / 2;
  const double overlap = double(m_stretcher->getSetting(SETTING_OVERLAP_MS)) * m_sampleRate / 1000;
  return (1.0 - m_rate) * (piece + overlap);
}

void TimeStretch::StartPiece(double media, double offset) {
  KivLock lock(m_mutex);
  // The untouched sound before the first stretch since the base.
  if (m_count == 0 && m_output > 0) m_pieces[(m_first + m_count++) % kPieces] = Piece{0, 0, 0, 1.0};
  if (m_count == kPieces) {
    m_first = (m_first + 1) % kPieces;
    m_count--;
  }
  m_pieces[(m_first + m_count) % kPieces] = Piece{m_output, media, offset, m_rate};
  m_count++;
  m_mapped = true;
}

double TimeStretch::MediaNow() EXCLUDES(m_mutex) {
  KivLock lock(m_mutex);
  if (m_count == 0) return double(m_output);
  const Piece& p = m_pieces[(m_first + m_count - 1) % kPieces];
  return p.media + double(m_output - p.output) * p.rate;
}

MediaTime TimeStretch::MediaAt(MediaTime output) {
  KivLock lock(m_mutex);
  const uint32_t sampleRate = m_mapRate.load();
  if (m_count == 0 || sampleRate == 0) return output;
  const double frame = double(output) * sampleRate / 1e9;
  // A reading in whole nanoseconds (the sinks' in microseconds) of the
  // frame where a piece starts falls a fraction of a frame short of it, and
  // would read on the piece before: after the stretch is left for 1, where
  // the held sound was dropped, that is its whole lag.
  const double atFrame = frame + kFrameSlack;
  // The last piece that starts at or before the frame heard; before the
  // oldest, the oldest one's rate reaches back.
  size_t lo = 0, hi = m_count;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (double(m_pieces[(m_first + mid) % kPieces].output) <= atFrame) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const Piece& p = m_pieces[(m_first + (lo == 0 ? 0 : lo - 1)) % kPieces];
  const double media = p.media + p.offset + (frame - double(p.output)) * p.rate;
  return media <= 0 ? 0 : MediaTime(media * 1e9 / sampleRate);
}
