// cadence_bench: 60 fps files through both sinks at 60, 59.94 and 75 Hz
// engine frames, counting the pictures dropped per tick rate. The peer is
// the same player without a sink (its clock is the stopwatch, which has no
// steps), run in the same process on the same files.
//
// By default the engine frames run on the host's manual clock and the
// sinks play on the host's null devices, whose pace is that clock; before
// each frame the bench waits until the decoders have filled their queues,
// so only the clock's cadence can drop a picture. --real plays on the real
// clock at the real pace instead (the decoders must then keep up, which on
// a loaded machine adds drops of their own).
//
// The media (1080p60 and 720p60 VP9 with a stereo Vorbis tone) are made by
// ffmpeg into a temporary folder that is removed at the end.
//
//   cadence_bench [--real] [--runs N] [--seconds S] [--rate HZ]...
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/ovra2/ovra2.h"
#include "host/waveout/waveout.h"
#include "runtime/kiv_host.h"
#include "runtime/kiv_memory.h"
#include "tools/file_stream.h"
#include "vell/clock.h"
#include "vell/events.h"
#include "vell/log.h"
#include "videoplayer/controller/video_controller.h"
#include "videoplayer/sinks/ovra2_sink.h"
#include "videoplayer/sinks/waveout_sink.h"
#include "videoplayer/video/video_decoder.h"

namespace {

enum class Sink { None, Engine, Wave };
const char* SinkName(Sink s) {
  return s == Sink::Engine ? "Ovra2Sink" : s == Sink::Wave ? "WaveOutAudioSink" : "no sink (peer)";
}

struct Result {
  uint64_t shown = 0, dropped = 0;
};

bool g_real = false;

bool DevicesCaughtUp() {
  constexpr uint64_t kHeldFrames = 1680;  // the null devices' 40 ms lead, less one period
  return ovra2::DeviceMixedFramesForTesting() >= ovra2::DevicePlayedFrames() + kHeldFrames &&
         (waveout::OpenStreamsForTesting() == 0 ||
          waveout::DeviceMixedFramesForTesting() >= waveout::DevicePlayedFrames() + kHeldFrames);
}

template <class Done>
void WaitFor(const Done& done, int ms) {
  for (int i = 0; i < ms && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The manual clock to `ns`, in steps shorter than the devices' lead.
void AdvanceTo(uint64_t* now, uint64_t ns) {
  constexpr uint64_t kStep = 10 * kNanosecondsPerMillisecond;
  while (*now < ns) {
    uint64_t step = std::min(kStep, ns - *now);
    vell::AdvanceManualClockNs(step);
    *now += step;
    WaitFor(DevicesCaughtUp, 200);
  }
}

bool PipelineReady(VideoController& c) {
  if (c.GetState() == PARSING_METADATA) return c.GetParser()->IsMetadataReady() || c.GetParser()->GetError();
  IVideoDecoder* v = c.GetVideoDecoder();
  IAudioDecoder* a = c.GetAudioDecoder();
  return (!v || v->GetFrameQueue()->IsFull()) && (!a || a->GetFrameQueue()->IsFull());
}

Result Play(const std::string& file, Sink kind, double rate) {
  FileStream stream(file.c_str());
  Ovra2Sink engine;
  WaveOutAudioSink wave;
  IAudioSink* sink = nullptr;
  if (kind == Sink::Engine) {
    std::string refused = engine.Initialize(reinterpret_cast<intptr_t>(ovra2::GetDirectSoundPtr()),
                                            reinterpret_cast<intptr_t>(ovra2::GetStreamPositionPtr()), 0);
    if (!refused.empty()) std::fprintf(stderr, "%s\n", refused.c_str());
    sink = &engine;
  } else if (kind == Sink::Wave) {
    sink = &wave;
  }
  auto* c = KivNew<VideoController>("VideoPlayer.m_video", "cadence_bench", __LINE__, sink, stream, 0, false);
  Result r;
  if (!c) return r;
  const auto start = std::chrono::steady_clock::now();
  uint64_t now = 0;
  for (uint64_t tick = 1; c->GetState() != DONE && tick < uint64_t(rate * 120); ++tick) {
    const uint64_t at = uint64_t(double(tick) * 1e9 / rate);
    if (g_real) {
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(at));
    } else {
      AdvanceTo(&now, at);
      WaitFor([&] { return PipelineReady(*c); }, 2000);
    }
    vell::Tick();
    c->Update();
  }
  ControllerPictureCounts counts = c->GetPictureCounts();
  r.shown = counts.shown;
  r.dropped = counts.droppedByController;
  if (IVideoDecoder* video = c->GetVideoDecoder()) {
    const VideoDropCounts d = video->GetDropCounts();
    r.dropped += d.byDecoder + d.byConverter;
  }
  KivDelete(c);
  return r;
}

bool MakeMedia(const std::string& path, const char* size, int seconds) {
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::string(size) +
                    ":rate=60 -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t " +
                    std::to_string(seconds) +
                    " -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 -b:v 3M -g 60 -c:a libvorbis '" + path +
                    "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, seconds = 5;
  std::vector<double> rates;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--real")) g_real = true;
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--rate") && i + 1 < argc) rates.push_back(std::atof(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--real] [--runs N] [--seconds S] [--rate HZ]...\n", argv[0]);
      return 2;
    }
  }
  if (rates.empty()) rates = {60.0, 59.94, 75.0};
  char dir[] = "/tmp/cadence_bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  struct Media {
    const char* name;
    const char* size;
    std::string path;
  };
  std::vector<Media> media = {{"1080p60", "1920x1080", ""}, {"720p60", "1280x720", ""}};
  for (Media& m : media) {
    m.path = std::string(dir) + "/" + m.name + ".webm";
    if (!MakeMedia(m.path, m.size, seconds)) {
      std::fprintf(stderr, "ffmpeg could not make %s\n", m.path.c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
  }
  vell::SetLogEcho(false);
  if (!g_real) vell::UseManualClock();
  std::string error;
  ovra2::OpenDevice("null", &error);
  waveout::OpenDevice("null", &error);
  std::printf("cadence_bench: %s clock, %d run(s) of %d s per row; drops = pictures not shown (controller, "
              "decoder and converter drops)\n",
              g_real ? "real" : "manual", runs, seconds);
  std::printf("%-8s %-18s %8s %8s %8s %8s %9s\n", "file", "sink", "tick Hz", "shown", "dropped", "drop %", "vs peer");
  bool met = true;
  for (const Media& m : media) {
    for (double rate : rates) {
      double peer = 0;
      for (Sink kind : {Sink::None, Sink::Engine, Sink::Wave}) {
        Result total;
        for (int run = 0; run < runs; ++run) {
          Result r = Play(m.path, kind, rate);
          total.shown += r.shown;
          total.dropped += r.dropped;
        }
        double all = double(total.shown + total.dropped);
        double percent = all > 0 ? 100.0 * double(total.dropped) / all : 0.0;
        if (kind == Sink::None) peer = percent;
        if (kind != Sink::None && percent > 0.5) met = false;
        char versus[32] = "-";
        if (kind != Sink::None) std::snprintf(versus, sizeof versus, "%+.2f pt", percent - peer);
        std::printf("%-8s %-18s %8.2f %8llu %8llu %7.2f%% %9s\n", m.name, SinkName(kind), rate,
                    (unsigned long long)total.shown, (unsigned long long)total.dropped, percent, versus);
        std::fflush(stdout);
      }
    }
  }
  std::printf("goal (<= 0.5%% dropped through both sinks at every tick rate): %s\n", met ? "met" : "NOT met");
  ovra2::CloseDevice();
  waveout::CloseDevice();
  std::filesystem::remove_all(dir);
  return 0;
}
