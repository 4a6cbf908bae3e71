// Seek latency: from VideoController::Seek to the first picture at the
// target on screen, for a table of targets, beside its peer measured in the
// same process: the codec alone (libvpx for VP8/VP9, dav1d for AV1, one
// thread) decoding from the key frame at or before the target up to the
// target picture, which is the work any seek to that picture must do. Goal:
// ours within 1.1 x that plus two engine frames (an Update every 16 ms sees
// the picture up to a frame late, and the controller starts playing only
// once its queues are full again). Each row also says how many pictures the
// player decoded only for the target (its decoder's count), which is the
// distance from the key frame it started at.
// seek_vs_ffmpeg.sh sets ffmpeg -ss T -frames:v 1 beside it.
//
// With --fast each target is also sought to its key frame (Seek(t, false):
// the first picture shown is the key frame's), set beside the exact seek.
//
// The player plays the file with sound through the example host's
// real-time WAV sink (into /dev/null), one Update per 16 ms, as vp-play
// does. Each target is sought RUNS times, the kinds in turn; medians are
// printed.
//
// Usage: seek_bench FILE RUNS [--fast] SECONDS... The last lines are
// key=value pairs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <dav1d/dav1d.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "demux/webm_demux.h"
#include "runtime/kiv_host.h"
#include "runtime/kiv_memory.h"
#include "tests/support/file_bytes.h"
#include "tests/support/wdm_memory_source.h"
#include "tools/file_stream.h"
#include "tools/vp-play/wav_sink.h"
#include "videoplayer/controller/video_controller.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kTickMs = 16;
constexpr double kEngineFrameMs = 1000.0 / 60.0;
// A seek that shows nothing in this long counts as failed.
constexpr double kGiveUpMs = 10000;

struct VideoPacket {
  MediaTime timestamp;
  bool key;
  std::vector<uint8_t> data;
};

struct Track {
  bool vp8 = false;
  bool av1 = false;
  std::vector<VideoPacket> packets;
};

Track ReadVideo(const std::vector<uint8_t>& file) {
  Track track;
  WdmMemorySource source(file);
  wdm_context* context = nullptr;
  if (wdm_init(&context, source.Io(), int64_t(file.size())) != 0) return track;
  unsigned tracks = 0, video = ~0u;
  wdm_track_count(context, &tracks);
  for (unsigned t = 0; t < tracks && video == ~0u; ++t) {
    if (wdm_track_type(context, t) == WDM_TRACK_VIDEO) video = t;
  }
  if (video != ~0u) {
    track.vp8 = wdm_track_codec_id(context, video) == WDM_CODEC_VP8;
    track.av1 = wdm_track_codec_id(context, video) == WDM_CODEC_AV1;
  }
  wdm_packet* packet = nullptr;
  while (video != ~0u && wdm_read_packet(context, &packet) == 1) {
    unsigned t = ~0u;
    wdm_packet_track(packet, &t);
    unsigned char* data = nullptr;
    size_t length = 0;
    uint64_t timestamp = 0;
    if (t == video && wdm_packet_data(packet, 0, &data, &length) == 0) {
      wdm_packet_tstamp(packet, &timestamp);
      track.packets.push_back({timestamp, wdm_packet_has_keyframe(packet) == 1,
                               std::vector<uint8_t>(data, data + length)});
    }
    wdm_free_packet(packet);
  }
  wdm_destroy(context);
  return track;
}

// The packets from the key frame at or before `target` to the first one at
// or after it; empty when no packet is at or after it.
void SpanToTarget(const Track& track, MediaTime target, size_t* first, size_t* last) {
  *last = 0;
  while (*last < track.packets.size() && track.packets[*last].timestamp < target) ++*last;
  *first = *last;
  while (*first > 0 && *first < track.packets.size() && !track.packets[*first].key) --*first;
}

// libvpx alone from the key frame at or before `target` to the first picture
// at or after it; milliseconds.
double LibvpxToTarget(const Track& track, MediaTime target) {
  size_t first = 0, last = 0;
  SpanToTarget(track, target, &first, &last);
  if (last == track.packets.size()) return 0;
  vpx_codec_ctx_t context;
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = 1;
  if (vpx_codec_dec_init(&context, track.vp8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx(), &cfg, 0) !=
      VPX_CODEC_OK) {
    return 0;
  }
  auto decode = [&](const VideoPacket& p) {
    vpx_codec_decode(&context, p.data.data(), unsigned(p.data.size()), nullptr, 0);
    vpx_codec_iter_t iter = nullptr;
    while (vpx_codec_get_frame(&context, &iter)) {
    }
  };
  // A context that has decoded before, as a player's has at a seek: its
  // buffers are made, so what is timed is the decoding alone.
  decode(track.packets[0]);
  const Clock::time_point start = Clock::now();
  for (size_t i = first; i <= last; ++i) decode(track.packets[i]);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  vpx_codec_destroy(&context);
  return ms;
}

void KeepPacket(const uint8_t*, void*) {}

// dav1d alone, one thread and one frame in flight as in the player, the
// same way.
double Dav1dToTarget(const Track& track, MediaTime target) {
  size_t first = 0, last = 0;
  SpanToTarget(track, target, &first, &last);
  if (last == track.packets.size()) return 0;
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = 1;
  settings.max_frame_delay = 1;
  settings.logger.callback = nullptr;
  Dav1dContext* context = nullptr;
  if (dav1d_open(&context, &settings) != 0) return 0;
  auto decode = [&](const VideoPacket& p) {
    Dav1dData data{};
    if (dav1d_data_wrap(&data, p.data.data(), p.data.size(), &KeepPacket, nullptr) != 0) return;
    while (data.sz > 0) {
      const int sent = dav1d_send_data(context, &data);
      Dav1dPicture picture{};
      int taken = 0;
      while (dav1d_get_picture(context, &picture) == 0) {
        dav1d_picture_unref(&picture);
        ++taken;
      }
      if ((sent < 0 && sent != DAV1D_ERR(EAGAIN)) || (sent == DAV1D_ERR(EAGAIN) && taken == 0)) break;
    }
    if (data.sz > 0) dav1d_data_unref(&data);
  };
  decode(track.packets[0]);
  dav1d_flush(context);
  const Clock::time_point start = Clock::now();
  for (size_t i = first; i <= last; ++i) decode(track.packets[i]);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  dav1d_close(&context);
  return ms;
}

double CodecToTarget(const Track& track, MediaTime target) {
  return track.av1 ? Dav1dToTarget(track, target) : LibvpxToTarget(track, target);
}

// Ticks the controller until it shows a picture at or after `until`: the
// target of an exact seek, the key frame of one to the key frame.
double OursToTarget(VideoController& c, MediaTime target, bool exact, MediaTime until) {
  const Clock::time_point start = Clock::now();
  c.Seek(target, exact);
  for (;;) {
    c.Update();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (VideoFrame* f = c.GetCurrentFrame(); f && f->timestamp >= until) return ms;
    if (c.GetState() == DONE || ms > kGiveUpMs) return -1;
    KivThreadSleep(kTickMs);
  }
}

bool PlayUntilPlaying(VideoController& c) {
  for (int i = 0; i < 1000; ++i) {
    c.Update();
    if (c.GetState() == PLAYING && c.GetCurrentFrame()) return true;
    KivThreadSleep(kTickMs);
  }
  return false;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE RUNS [--fast] SECONDS...\n", argv[0]);
    return 2;
  }
  const char* file = argv[1];
  const int runs = std::max(1, std::atoi(argv[2]));
  int firstTarget = 3;
  const bool fast = std::strcmp(argv[3], "--fast") == 0;
  if (fast) ++firstTarget;
  const Track track = ReadVideo(ReadFileBytes(file));
  if (track.packets.empty()) {
    std::fprintf(stderr, "%s: no video\n", file);
    return 1;
  }
  vell::SetLogEcho(false);
  FileStream stream(file);
  WavSink sink("/dev/null");
  auto* controller = KivNew<VideoController>("VideoPlayer.m_video", "seek_bench", __LINE__, &sink,
                                             stream, 0, false);
  if (!stream.IsOpen() || !controller || !PlayUntilPlaying(*controller)) {
    std::fprintf(stderr, "%s: does not play\n", file);
    return 1;
  }
  const char* peerName = track.av1 ? "dav1d" : "libvpx";
  std::printf("seek latency in %s, %d runs per target, medians (ms)\n", file, runs);
  std::printf("  %-9s %-24s %12s %12s %12s %8s %10s", "target s", "where", peerName, "allowed", "ours",
              "ratio", "decoded");
  if (fast) std::printf(" %12s %10s", "to key ms", "key/exact");
  std::printf("\n");
  int failed = 0;
  for (int a = firstTarget; a < argc; ++a) {
    const MediaTime target = MediaTime(std::atof(argv[a]) * 1e9);
    size_t at = 0;
    while (at < track.packets.size() && track.packets[at].timestamp < target) ++at;
    size_t key = std::min(at, track.packets.size() - 1);
    while (key > 0 && !track.packets[key].key) --key;
    const MediaTime keyTime = track.packets[key].timestamp;
    std::vector<double> ours, peer, toKey;
    std::vector<double> decoded;  // pictures decoded only for the target, per exact seek
    for (int r = 0; r < runs; ++r) {
      peer.push_back(CodecToTarget(track, target));
      const uint64_t before = controller->GetVideoDecoder()->GetDropCounts().beforeSeekTarget;
      const double ms = OursToTarget(*controller, target, true, target);
      decoded.push_back(double(controller->GetVideoDecoder()->GetDropCounts().beforeSeekTarget - before));
      if (ms < 0) failed++;
      ours.push_back(ms);
      if (fast) {
        const double keyMs = OursToTarget(*controller, target, false, keyTime);
        if (keyMs < 0) failed++;
        toKey.push_back(keyMs);
      }
    }
    const double peerMs = Median(peer), mine = Median(ours);
    const double allowed = 1.1 * peerMs + 2 * kEngineFrameMs;
    char where[64];
    std::snprintf(where, sizeof where, "%zu after key %.3f s", at - key, double(keyTime) / 1e9);
    std::printf("  %-9.3f %-24s %12.1f %12.1f %12.1f %8.2f %10.0f", double(target) / 1e9, where, peerMs,
                allowed, mine, mine / allowed, Median(decoded));
    if (fast) std::printf(" %12.1f %10.2f", Median(toKey), Median(toKey) / mine);
    std::printf("%s\n", mine <= allowed ? "" : "  (over)");
    std::printf("seek_bench target=%.3f pictures_from_key=%zu decoded_before=%.0f peer_ms=%.2f allowed_ms=%.2f "
                "ours_ms=%.2f",
                double(target) / 1e9, at - key + 1, Median(decoded), peerMs, allowed, mine);
    if (fast) std::printf(" to_key_ms=%.2f", Median(toKey));
    std::printf("\n");
  }
  KivDelete(controller);
  if (failed) std::printf("  %d seeks showed nothing within %.0f ms\n", failed, kGiveUpMs);
  return failed ? 1 : 0;
}
