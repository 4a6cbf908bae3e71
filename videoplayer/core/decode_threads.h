// How many threads a video decoder gives its codec (libvpx's `threads`;
// dav1d's likewise), and the one budget for the whole process that every
// thread beyond a decoder's own comes from.
//
// One thread is what a codec gets unless the stream's pixel rate needs more
// than one core: threads cost wake-ups and synchronisation on every picture,
// and a codec that keeps up on one thread gains nothing from them. Beyond
// one core, a decoder wants one more thread per further core's worth of
// pixels, and takes from the budget what is left of it, so that many large
// players in one process never start more threads than the machine has cores
// (16 players of 4K60 get one extra thread each while the budget lasts, and
// one thread each beyond it).
//
// Thread-safe: any decoder thread may take and give back.
#pragma once

#include <atomic>
#include <cstdint>

#include "videoplayer/core/media_time.h"

// What one core decodes in real time here: VP9 4K30 on one libvpx thread.
constexpr uint64_t kOneCorePixelsPerSecond = uint64_t{3840} * 2160 * 30;
// Where further threads stop paying: libvpx splits a VP9 picture by tile
// columns and rows, dav1d by tiles and frames.
constexpr uint32_t kMostDecodeThreads = 8;

// Pixels a second of pictures of `width` x `height` that come `spacing` ns
// apart; 0 when the spacing is unknown (0).
uint64_t PixelRate(uint32_t width, uint32_t height, MediaTime spacing);

// The threads a stream of `pixelsPerSecond` wants: 1 up to one core's rate,
// then one per further core's worth begun (give or take 1.5%, the rounding
// of timestamps), at most kMostDecodeThreads.
uint32_t DecodeThreadsFor(uint64_t pixelsPerSecond);

class DecodeThreadBudget {
 public:
  // `extraThreads`: threads beyond each decoder's own that all decoders
  // together may run.
  explicit DecodeThreadBudget(uint32_t extraThreads) : m_available(extraThreads) {}

  // The process's budget: as many extra threads as the machine has cores
  // less one (the cores that the players' own threads do not already fill).
  static DecodeThreadBudget& ForProcess();

  // Takes up to `wanted` - 1 extra threads; the threads the codec may run in
  // all (at least 1). Give the same number back when the codec closes.
  uint32_t Take(uint32_t wanted);
  void GiveBack(uint32_t threads);

  uint32_t Available() const { return m_available.load(); }
  // Benchmarks: a peer run without extra threads sets 0.
  void SetAvailable(uint32_t extraThreads) { m_available.store(extraThreads); }

 private:
  std::atomic<uint32_t> m_available;
};

// The threads one codec runs, held from the budget until Release or
// destruction. Owned by the decoder's thread that opens the codec.
class DecodeThreadLease {
 public:
  DecodeThreadLease() = default;
  ~DecodeThreadLease() { Release(); }
  DecodeThreadLease(const DecodeThreadLease&) = delete;
  DecodeThreadLease& operator=(const DecodeThreadLease&) = delete;

  // Releases what was held, then takes for a stream of `pixelsPerSecond`.
  uint32_t Take(DecodeThreadBudget& budget, uint64_t pixelsPerSecond);
  void Release();
  uint32_t Threads() const { return m_threads; }

 private:
  DecodeThreadBudget* m_budget = nullptr;
  uint32_t m_threads = 1;
};
