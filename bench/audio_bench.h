// What the audio decoder benchmarks share: the result of a run, the clocks,
// and the run of our decoder itself, which creates it from the track's
// metadata, feeds the packets from a feeder thread through the parser's kind
// of queue (30 s span) and drains the PCM queue on this thread as the sinks
// take frames (polling, a millisecond apart while it is empty).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "runtime/kiv_memory.h"
#include "runtime/kiv_thread.h"
#include "videoplayer/core/factories.h"
#include "videoplayer/sinks/next_frame.h"

struct AudioBenchResult {
  double seconds = 0;
  double cpuSeconds = 0;
  int64_t samples = 0;   // per channel
  int64_t checksum = 0;  // keeps the work observable, the same for ours and the peer
  int64_t frames = 0;
  uint64_t allocations = 0;      // PcmFrame allocations in the run
  uint64_t lateAllocations = 0;  // of which after the first 10 s of output
};

inline double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of every thread of the process so far: what a run costs,
// apart from how long its threads waited for each other.
inline double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The wall and CPU clocks of one run, started at construction.
struct RunClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double cpuStart = ProcessCpuSeconds();
  double Wall() const { return Since(start); }
  double Cpu() const { return ProcessCpuSeconds() - cpuStart; }
  // Both at once: the end of a single-threaded peer's run.
  void Stop(AudioBenchResult* result) const {
    result->seconds = Wall();
    result->cpuSeconds = Cpu();
  }
};

// Exits with the usage line unless there is a FILE argument; `file` names
// its kind ("FILE.webm").
inline void RequireFileArgument(int argc, char** argv, const char* file) {
  if (argc >= 2) return;
  std::fprintf(stderr, "usage: %s %s [RUNS]\n", argv[0], file);
  std::exit(2);
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `feed(queue)` pushes every packet and stops the queue, on the feeder
// thread; `checksum(frame)` is what a frame adds to the checksum.
template <class Feed, class Checksum>
AudioBenchResult RunAudioDecoder(const AudioMetadata& metadata, Feed feed, Checksum checksum) {
  EncodedFrameQueue input{SpanLimit{30000000000ll}};
  input.SetRefillSpan(29000000000ll);  // as the parser's audio queue
  AudioBenchResult result;
  const uint64_t allocationsBefore = vell::GetTagUsage("PcmFrame").totalAllocations;
  const RunClock clock;
  IAudioDecoder* decoder = CreateAudioDecoder(metadata, input);
  if (!decoder || decoder->GetError() != 0) {
    std::fprintf(stderr, "the decoder did not start\n");
    std::exit(1);
  }
  struct Feeding {
    Feed& feed;
    EncodedFrameQueue& input;
  } feeding{feed, input};
  KivThread feederThread([](void* p) { static_cast<Feeding*>(p)->feed(static_cast<Feeding*>(p)->input); },
                         &feeding);
  PcmQueue& output = *decoder->GetFrameQueue();
  uint64_t allocationsAt10s = 0;
  bool past10s = false;
  const std::atomic<bool> never{false};
  for (;;) {
    PcmQueue::Handle frame;
    if (TakeNextFrame(output, never, &frame) != NextFrame::Frame) break;
    if (frame->samples == 0) continue;
    result.frames++;
    result.samples += frame->samples;
    result.checksum += checksum(*frame.Get());
    if (!past10s && frame->timestamp >= 10000000000ull) {
      past10s = true;
      allocationsAt10s = vell::GetTagUsage("PcmFrame").totalAllocations;
    }
  }
  result.seconds = clock.Wall();
  const uint64_t allocations = vell::GetTagUsage("PcmFrame").totalAllocations;
  result.allocations = allocations - allocationsBefore;
  result.lateAllocations = past10s ? allocations - allocationsAt10s : 0;
  feederThread.Join();
  KivDelete(decoder);
  result.cpuSeconds = clock.Cpu();
  return result;
}

struct AudioBenchRuns {
  std::vector<double> ours, bare, oursCpu, bareCpu;
  AudioBenchResult last, lastBare;
};

// Our decoder and the peer `runs` times in turn, each run printed; exits
// with 1 when the last runs' outputs differ.
template <class Ours, class Peer>
AudioBenchRuns CompareRuns(const char* ourName, const char* peerName, int runs, Ours ours, Peer peer) {
  AudioBenchRuns r;
  for (int i = 0; i < runs; ++i) {
    r.last = ours();
    r.lastBare = peer();
    r.ours.push_back(r.last.seconds);
    r.bare.push_back(r.lastBare.seconds);
    r.oursCpu.push_back(r.last.cpuSeconds);
    r.bareCpu.push_back(r.lastBare.cpuSeconds);
    std::printf("run %d: %s %.4f s (CPU %.4f s), %s alone %.4f s (CPU %.4f s)\n", i + 1, ourName,
                r.last.seconds, r.last.cpuSeconds, peerName, r.lastBare.seconds, r.lastBare.cpuSeconds);
  }
  if (r.last.checksum != r.lastBare.checksum || r.last.samples != r.lastBare.samples) {
    std::fprintf(stderr, "outputs differ: %lld/%lld samples\n", (long long)r.last.samples,
                 (long long)r.lastBare.samples);
    std::exit(1);
  }
  return r;
}

// The medians against the peer, then the key=value line for scripts, which
// starts with `benchName`.
inline void PrintMedians(const char* benchName, const char* ourName, const char* peerName,
                         double audioSeconds, const AudioBenchRuns& r) {
  const double ours = Median(r.ours), bare = Median(r.bare);
  const double oursCpu = Median(r.oursCpu), bareCpu = Median(r.bareCpu);
  std::printf("median wall: %s %.4f s (%.0fx real time), %s alone %.4f s, ratio %.3f\n", ourName, ours,
              audioSeconds / ours, peerName, bare, ours / bare);
  std::printf("median CPU, all threads: %s %.4f s, %s alone %.4f s, ratio %.3f (goal <= 1.1)\n",
              ourName, oursCpu, peerName, bareCpu, oursCpu / bareCpu);
  std::printf("%s decoder_s=%.6f %s_s=%.6f decoder_cpu_s=%.6f %s_cpu_s=%.6f late_allocations=%llu\n",
              benchName, ours, peerName, bare, oursCpu, peerName, bareCpu,
              (unsigned long long)r.last.lateAllocations);
}
