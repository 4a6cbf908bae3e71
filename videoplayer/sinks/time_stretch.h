// A sink's playback speed: the sound time-stretched with its pitch kept
// (SoundTouch's overlap-add stretch; docs/platform.md says why this one),
// and the map from the output the device has played back to media time.
//
// Threads:
//   - SetRate: any thread (the script thread); the playback thread picks
//     the rate up at its next Process;
//   - Configure, Process, Drain: the sink's playback thread only;
//   - Reset: the playback thread, or the script thread once that thread has
//     been joined;
//   - MediaAt: the script thread, while the playback thread runs.
// Only the map crosses threads, under m_mutex; the stretcher and its buffer
// are the playback thread's.
//
// The map. Media time advances at the rate per frame of output: the map is
// a list of pieces, one per rate change, each starting at the output given
// out so far and the media that output reaches, so it is piecewise across
// rate changes, with the stretcher's own lag for its rate (LineOffset). A
// stretch copies pieces of a few tens of milliseconds at normal speed and
// skips or steps back between them, so the sound strays from the map by up
// to half a step (about 20 ms; the test measures it). While the rate has been 1 since the base, the map is the
// identity and the audio goes through untouched (bit-exact).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/kiv_mutex.h"
#include "runtime/thread_annotations.h"
#include "videoplayer/core/media_time.h"

namespace soundtouch {
class SoundTouch;
}

class TimeStretch {
 public:
  static constexpr double kMinRate = 0.25;
  static constexpr double kMaxRate = 4.0;

  TimeStretch();
  ~TimeStretch();
  TimeStretch(const TimeStretch&) = delete;
  TimeStretch& operator=(const TimeStretch&) = delete;

  // Media seconds per second of sound, kMinRate to kMaxRate (the caller
  // checks; a value outside is clamped).
  void SetRate(double rate);
  double GetRate() const { return m_wanted.load(std::memory_order_relaxed); }

  // The format of what Process is given: interleaved floats. A change
  // resets the stretcher and the map.
  void Configure(uint32_t sampleRate, int32_t channels);
  // True when Process must see the audio: a rate other than 1 is wanted or
  // was used since the base. Otherwise the caller plays the audio as it is
  // and counts it with Bypass.
  bool Active() const;
  void Bypass(uint32_t frames) {
    m_input += frames;
    m_output += frames;
  }
  // The output for `frames` frames of `in`: `in` itself at rate 1, else a
  // buffer of this object's own, valid until the next call. *outFrames is
  // its length, 0 while the stretcher fills.
  const float* Process(const float* in, uint32_t frames, uint32_t* outFrames);
  // At the end of the audio: what the stretcher still holds (with the few
  // silent frames its last window needs). Null when nothing is left.
  const float* Drain(uint32_t* outFrames);
  // A new base (start marker, Stop): the held audio and the map go.
  void Reset();

  // Media time since the base of the output heard `output` ns after the
  // base (output time at the configured sample rate).
  MediaTime MediaAt(MediaTime output) EXCLUDES(m_mutex);

 private:
  struct Piece {
    uint64_t output;  // frames given out since the base where it starts
    double media;     // media frames since the base there, on the line
    double offset;    // of the sound heard from the line, in media frames
    double rate;
  };
  // A script may change the rate every engine frame; the device holds a few
  // hundred milliseconds ahead of what is heard, so the newest few dozen
  // pieces are the ones still read.
  static constexpr size_t kPieces = 256;

  double LineOffset() const;
  void StartPiece(double media, double offset) EXCLUDES(m_mutex);
  double MediaNow() EXCLUDES(m_mutex);
  void Receive();

  std::atomic<double> m_wanted{1.0};
  // Playback thread.
  std::unique_ptr<soundtouch::SoundTouch> m_stretcher;
  uint32_t m_sampleRate = 0;
  int32_t m_channels = 0;
  double m_rate = 1.0;         // the rate the stretcher runs at
  uint64_t m_input = 0;        // frames taken since the base
  uint64_t m_output = 0;       // frames given out since the base
  std::vector<float> m_buffer;  // Process's output
  uint32_t m_bufferFrames = 0;

  KivMutex m_mutex{"TimeStretch", "m_mutex"};
  std::atomic<bool> m_mapped{false};           // a piece exists since the base; playback thread writes
  std::atomic<uint32_t> m_mapRate{0};          // m_sampleRate for MediaAt
  Piece m_pieces[kPieces] GUARDED_BY(m_mutex);
  size_t m_first GUARDED_BY(m_mutex) = 0;      // oldest piece
  size_t m_count GUARDED_BY(m_mutex) = 0;
};
