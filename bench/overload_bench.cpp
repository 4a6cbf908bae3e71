// Several players of one file at once in one process, each with the example
// host's real-time WAV sink (into /dev/null) as its clock, driven from one
// script thread at one Update per 16 ms engine frame, as an engine with
// several videos on screen would. Run it pinned to fewer cores than it
// needs (overload.sh uses taskset) to see how playback degrades under
// overload, or with one player to see how late pictures are at no load.
//
// Prints, over the players: the share of each file's pictures that reached
// the screen (least and median), the longest run of media time without a
// new picture (how evenly the shown ones are spread), the pictures dropped by
// stage, the worst lateness of a shown picture, the rebufferings and the
// audio gaps the sinks heard.
//
// Also prints the process's peak RSS per player and the codec threads the
// decoders chose. With --one-thread no decoder gets threads beyond its own
// (the peer of the decode-thread budget).
//
// Usage: overload_bench FILE PLAYERS [--one-thread]
// The last line is key=value pairs for scripts.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/kiv_host.h"
#include "host/vell/memory.h"
#include "runtime/kiv_memory.h"
#include "tools/file_stream.h"
#include "tools/vp-play/wav_sink.h"
#include "videoplayer/core/decode_threads.h"
#include "videoplayer/controller/video_controller.h"
#include "videoplayer/vpx/vpx_video_decoder.h"

namespace {

constexpr uint32_t kTickMs = 16;
// A run of players that never ends (a stalled pipeline) is cut off here.
constexpr double kMaxSecondsOverDuration = 30;

struct Player {
  std::unique_ptr<FileStream> stream;
  std::unique_ptr<WavSink> sink;
  VideoController* controller = nullptr;
  MediaTime lastShown = ~MediaTime(0);
  MediaTime gapFrom = 0;     // the start, then the last new picture's time
  MediaTime longestGap = 0;  // media time between two consecutive new pictures, or the start or end
  MediaTime worstLate = 0;   // clock minus timestamp when a picture first showed
  uint32_t rebuffers = 0;
  State state = UNINITIALIZED;
};

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM"); 0 where there is none.
double StatusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, key.size(), key) == 0) return std::atof(line.c_str() + key.size()) / 1024;
  }
  return 0;
}

// The tracked blocks' largest tags by peak bytes, the memory a player holds
// in its own pools and queues (the process's RSS adds libvpx's own).
void PrintTrackedPeaks(int players) {
  std::vector<std::pair<uint64_t, std::string>> peaks;
  for (const auto& [tag, usage] : vell::AllTagUsage()) peaks.emplace_back(usage.peakBytes, tag);
  std::sort(peaks.rbegin(), peaks.rend());
  std::printf("  tracked peak per player, largest tags:");
  for (size_t i = 0; i < peaks.size() && i < 5; ++i) {
    std::printf(" %s %.1f MiB;", peaks[i].second.c_str(), double(peaks[i].first) / players / 1048576);
  }
  std::printf("\n");
}

double Percent(uint64_t part, uint64_t whole) { return whole ? 100.0 * double(part) / double(whole) : 0; }

void Watch(Player& p) {
  p.controller->Update();
  const State state = p.controller->GetState();
  if (state == BUFFERING && p.state != BUFFERING) p.rebuffers++;
  p.state = state;
  VideoFrame* f = p.controller->GetCurrentFrame();
  if (!f || f->timestamp == p.lastShown) return;
  const MediaTime now = p.controller->GetMediaTime();
  if (f->timestamp > p.gapFrom) p.longestGap = std::max(p.longestGap, f->timestamp - p.gapFrom);
  p.gapFrom = f->timestamp;
  if (now > f->timestamp) p.worstLate = std::max(p.worstLate, now - f->timestamp);
  p.lastShown = f->timestamp;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE PLAYERS\n", argv[0]);
    return 2;
  }
  const char* file = argv[1];
  const int count = std::max(1, std::atoi(argv[2]));
  if (argc > 3 && std::strcmp(argv[3], "--one-thread") == 0) DecodeThreadBudget::ForProcess().SetAvailable(0);
  vell::SetLogEcho(false);
  const double rssBefore = StatusMiB("VmRSS");
  std::vector<Player> players(static_cast<size_t>(count));
  for (Player& p : players) {
    p.stream = std::make_unique<FileStream>(file);
    p.sink = std::make_unique<WavSink>("/dev/null");
    if (!p.stream->IsOpen() || !p.sink->IsOpen()) {
      std::fprintf(stderr, "cannot open %s\n", file);
      return 1;
    }
    p.controller = KivNew<VideoController>("VideoPlayer.m_video", "overload_bench", __LINE__,
                                           p.sink.get(), *p.stream, 0, false);
  }
  MediaTime duration = 0;
  // Frames start on a fixed beat, as at an engine's vsync: a frame whose
  // Updates ran long does not push every later frame back, and one that
  // starts late waits for the next beat instead of running twice.
  const auto tick = std::chrono::milliseconds(kTickMs);
  const auto start = std::chrono::steady_clock::now();
  auto nextFrame = start;
  for (;;) {
    bool running = false;
    for (Player& p : players) {
      Watch(p);
      running |= p.state != DONE;
      duration = std::max(duration, p.controller->GetParser()->GetDuration());
    }
    if (!running) break;
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - start).count() >
        double(duration) / 1e9 + kMaxSecondsOverDuration) {
      break;
    }
    nextFrame += tick;
    while (nextFrame <= now) nextFrame += tick;
    std::this_thread::sleep_until(nextFrame);
  }

  const double peakRss = StatusMiB("VmHWM");
  std::vector<double> shownShare;
  uint64_t shown = 0, late = 0, byDecoder = 0, byConverter = 0, byController = 0, pictures = 0;
  MediaTime longestGap = 0, worstLate = 0;
  uint32_t rebuffers = 0, gaps = 0, unfinished = 0, mostThreads = 0;
  for (Player& p : players) {
    const ControllerPictureCounts counts = p.controller->GetPictureCounts();
    VideoDropCounts drops;
    if (auto* vpx = dynamic_cast<VpxDecoder*>(p.controller->GetVideoDecoder())) {
      drops = vpx->GetDropCounts();
      mostThreads = std::max(mostThreads, vpx->Pipeline().DecodeThreads());
    }
    const uint64_t total = counts.shown + counts.droppedByController + drops.byDecoder + drops.byConverter;
    shownShare.push_back(Percent(counts.shown, total));
    shown += counts.shown;
    late += counts.shownLate;
    byController += counts.droppedByController;
    byDecoder += drops.byDecoder;
    byConverter += drops.byConverter;
    pictures += total;
    const MediaTime tail = duration > p.gapFrom ? duration - p.gapFrom : 0;
    longestGap = std::max({longestGap, p.longestGap, tail});
    worstLate = std::max(worstLate, p.worstLate);
    rebuffers += p.rebuffers;
    unfinished += p.state != DONE;
    KivDelete(p.controller);
    gaps += p.sink->Gaps();
  }
  std::sort(shownShare.begin(), shownShare.end());
  const double least = shownShare.front(), median = shownShare[shownShare.size() / 2];
  std::printf("%d players of %s (%.2f s)\n", count, file, double(duration) / 1e9);
  std::printf("  pictures shown, least / median player   %.1f%% / %.1f%% of the file's (goal >= 50%%)\n",
              least, median);
  std::printf("  longest media time without a new picture  %.0f ms\n", double(longestGap) / 1e6);
  std::printf("  dropped: decoder %" PRIu64 ", converter %" PRIu64 ", controller %" PRIu64
              " of %" PRIu64 "\n", byDecoder, byConverter, byController, pictures);
  std::printf("  shown late (> 100 ms) %" PRIu64 " of %" PRIu64 "; worst lateness %.0f ms\n", late, shown,
              double(worstLate) / 1e6);
  std::printf("  rebufferings %u, audio gaps %u, players not done %u\n", rebuffers, gaps, unfinished);
  std::printf("  codec threads per decoder: at most %u\n", mostThreads);
  std::printf("  peak RSS %.0f MiB, %.0f MiB per player above the %.0f MiB before the first\n", peakRss,
              (peakRss - rssBefore) / count, rssBefore);
  PrintTrackedPeaks(count);
  std::printf("overload_bench players=%d least_shown_pct=%.1f median_shown_pct=%.1f longest_gap_ms=%.0f "
              "dropped_decoder=%" PRIu64 " dropped_converter=%" PRIu64 " dropped_controller=%" PRIu64
              " late=%" PRIu64 " worst_late_ms=%.0f rebuffers=%u audio_gaps=%u"
              " peak_rss_mib=%.0f rss_per_player_mib=%.1f codec_threads=%u\n",
              count, least, median, double(longestGap) / 1e6, byDecoder, byConverter, byController, late,
              double(worstLate) / 1e6, rebuffers, gaps, peakRss, (peakRss - rssBefore) / count, mostThreads);
  return 0;
}
