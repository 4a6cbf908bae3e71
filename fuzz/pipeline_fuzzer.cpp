// pipeline_fuzzer: arbitrary bytes as a WebM file through the playback
// controller with its real components (parser, VP8/VP9 decoder and
// converter, Vorbis decoder) on the host's manual clock, with a sink double,
// the real engine sink (Ovra2Sink on the engine mixer), the real wave sink
// (WaveOutAudioSink on the wave layer) or without a sink, and a few seeks
// and a pause derived from the input. Both real sinks play on the host's
// null devices, whose pace is the manual clock. It asserts
// the rule that no path waits forever: neither the state nor the media time
// stands still for 5 s of clock (outside DONE, and outside PLAYING of a
// looped file, whose picture may rightly stay), a playback that is not
// looped reaches DONE within its media plus a generous slack, and every
// tracked block is freed afterwards. VP_FUZZ_TRACE=1 prints every frame.
//
// The sink double is the whole-pipeline tests' ClockedSink: it keeps 200 ms
// of audio ahead of what has been heard, and its clock moves with the manual
// clock as far as it has audio.
//
// Input: the last byte chooses the run (bit 0: with a sink, bit 1: looped,
// bit 2: the real sink rather than the double, bit 3: which real sink, the
// wave sink when set; bit 4: the sequence, a pause, a resume and a seek
// rather than two seeks around a pause) and, with the byte before it, when
// the seeks come. The byte before those: bit 0, the sink served another
// playback of the file first (for bits 1-3 frames, paused when bit 4 is
// set) and is handed on as a player hands it on (ReleaseSink, then the
// teardown); bit 5, the second seek goes a thousand passes and more beyond
// the end. The bytes before them are the file. Engine frames are 100 ms; before each one the workers get
// until what the next Update waits for is there, or until nothing has moved
// for a while.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <algorithm>
#include <thread>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/kiv_memory.h"
#include "tests/playback_test_support.h"
#include "tests/support/memory_doubles.h"
#include "vell/clock.h"
#include "vell/log.h"
#include "vell/memory.h"
#include "host/ovra2/ovra2.h"
#include "host/waveout/waveout.h"
#include "vell/events.h"
#include "videoplayer/controller/video_controller.h"
#include "videoplayer/sinks/ovra2_sink.h"
#include "videoplayer/sinks/waveout_sink.h"

namespace {

constexpr MediaTime kFrame = 100 * kNanosecondsPerMillisecond;
// Fuzzed files are small; a damaged Duration must not stretch the bound.
constexpr MediaTime kLongestMedia = 10 * kNanosecondsPerSecond;
// Seeks and rebufferings (each with its 2 s follow-up pause) on top; a
// fuzzing run is slow, and a worker that falls behind makes the player
// rebuffer more often than it would.
constexpr MediaTime kSlack = 50 * kNanosecondsPerSecond;
// Longer than any state lasts while something still moves (the follow-up
// pause is 2 s): neither the state nor the media time changing for this
// long is a freeze.
constexpr int kFrozenFrames = 50;
// An input whose pictures are huge is slow to decode, not frozen; past this
// much wall time the run stops without judging the end, so that libFuzzer's
// timeout keeps meaning a hang.
constexpr auto kWallBudget = std::chrono::seconds(4);
constexpr int kQuietPolls = 15;  // ms without progress that count as settled
constexpr int kMaxPolls = 200;

using playbacktest::ClockedSink;

uint64_t Progress(VideoController& c) {
  uint64_t p = vell::GetTotalAllocations();
  IVideoContainerParser* parser = c.GetParser();
  if (!parser) return p;
  p = p * 31 + parser->GetDownloadedMediaTime();
  if (EncodedFrameQueue* q = parser->GetAudioQueue()) p = p * 31 + q->Count() * 2 + q->IsStopped();
  if (EncodedFrameQueue* q = parser->GetVideoQueue()) p = p * 31 + q->Count() * 2 + q->IsStopped();
  if (IAudioDecoder* a = c.GetAudioDecoder()) p = p * 31 + a->GetFrameQueue()->Count() * 2 + a->GetFrameQueue()->IsStopped();
  if (IVideoDecoder* v = c.GetVideoDecoder()) p = p * 31 + v->GetFrameQueue()->Count() * 2 + v->GetFrameQueue()->IsStopped();
  return p;
}

int64_t CpuMicroseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// True when a thread of this process other than the caller is running or
// waits for a core (state R in /proc): a worker that a busy machine has not
// scheduled for a while is slow, not frozen, however long its queues stand
// still. Blocked and sleeping threads are S.
bool AnotherThreadRunnable() {
  const long self = syscall(SYS_gettid);
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return false;
  bool runnable = false;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::atol(entry->d_name) == self) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", entry->d_name);
    FILE* file = std::fopen(path, "r");
    if (!file) continue;
    char line[512];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char* end = read ? std::strrchr(line, ')') : nullptr;  // the name may hold spaces
    if (end && end[1] == ' ' && end[2] == 'R') runnable = true;
  }
  closedir(tasks);
  return runnable;
}

// Lets the workers run until the next Update has what it waits for, or until
// nothing has moved for a while. True when the workers were busy meanwhile:
// the process used CPU while this thread slept (a decoder deep in one huge
// picture shows nothing in the queues, and is slow, not frozen), or a
// worker still waits for a core.
bool Settle(VideoController& c, ClockedSink* sink) {
  const int64_t cpuBefore = CpuMicroseconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  uint64_t last = Progress(c);
  for (int quiet = 0, polls = 0; quiet < kQuietPolls && polls < kMaxPolls && !PipelineFilled(c, sink); ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint64_t now = Progress(c);
    quiet = now == last && !AnotherThreadRunnable() ? quiet + 1 : 0;
    last = now;
  }
  const int64_t wall = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - wallBefore).count();
  return (wall > 0 && (CpuMicroseconds() - cpuBefore) * 2 >= wall) || AnotherThreadRunnable();
}

// The null devices play by the manual clock and hold 40 ms ahead of what
// they have played: the clock moves in steps shorter than that, each once
// the devices have taken their lead again (or have nothing to play), so that
// a real sink plays as much as the clock says.
bool DevicesCaughtUp() {
  constexpr uint64_t kHeldFrames = 1680;  // 40 ms less one 5 ms period
  return ovra2::DeviceMixedFramesForTesting() >= ovra2::DevicePlayedFrames() + kHeldFrames &&
         (waveout::OpenStreamsForTesting() == 0 ||
          waveout::DeviceMixedFramesForTesting() >= waveout::DevicePlayedFrames() + kHeldFrames);
}

void AdvanceWithDevices(MediaTime step) {
  constexpr MediaTime kSubstep = 20 * kNanosecondsPerMillisecond;
  for (MediaTime done = 0; done < step; done += kSubstep) {
    vell::AdvanceManualClockNs(std::min(kSubstep, step - done));
    for (int polls = 0; polls < kMaxPolls && !DevicesCaughtUp(); ++polls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

struct Setup {
  Setup() {
    vell::SetLogEcho(false);
    vell::UseManualClock();
    std::string error;
    ovra2::OpenDevice("null", &error);
    waveout::OpenDevice("null", &error);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 4) return 0;
  const uint8_t run = data[size - 1];
  const uint8_t when = data[size - 2];
  const uint8_t extra = data[size - 3];
  const bool handedOn = extra & 1;
  const int firstFrames = (extra >> 1) & 7;
  const bool firstPaused = extra & 16;
  const bool farSeek = extra & 32;
  const bool withSink = run & 1;
  const bool looped = run & 2;
  const bool realSink = withSink && (run & 4);
  const bool waveSink = run & 8;
  const bool pauseResumeSeek = run & 16;
  const int seekFrame = 2 + (when & 15);
  const int secondSeekFrame = seekFrame + 1 + (when >> 4);
  const uint64_t blocksBefore = vell::GetTotalLiveBlocks();
  State state = UNINITIALIZED;
  int frames = 0, bound = 0, frozenFor = 0;
  bool outOfTime = false;
  State lastState = UNINITIALIZED;
  MediaTime lastTime = 0;
  {
    TestMemoryStream stream(data, data + size - 3);
    ClockedSink sink;
    Ovra2Sink engine;
    WaveOutAudioSink wave;
    if (realSink && !waveSink) {
      engine.Initialize(reinterpret_cast<intptr_t>(ovra2::GetDirectSoundPtr()),
                        reinterpret_cast<intptr_t>(ovra2::GetStreamPositionPtr()), 0);
    }
    ClockedSink* s = withSink && !realSink ? &sink : nullptr;
    IAudioSink* audio = !withSink ? nullptr
                        : !realSink ? static_cast<IAudioSink*>(&sink)
                        : waveSink  ? static_cast<IAudioSink*>(&wave)
                                    : static_cast<IAudioSink*>(&engine);
    if (handedOn && audio) {
      // The sink's previous player, on a stream of its own.
      TestMemoryStream first(data, data + size - 3);
      auto* old = KivNew<VideoController>("VideoPlayer.m_video", "pipeline_fuzzer", __LINE__, audio, first, 0, looped);
      if (!old) return 0;
      for (int i = 0; i < firstFrames; ++i) {
        Settle(*old, s);
        if (realSink) vell::Tick();
        old->Update();
        if (realSink) {
          AdvanceWithDevices(kFrame);
        } else {
          vell::AdvanceManualClockNs(kFrame);
        }
        if (s) s->Advance(kFrame);
      }
      if (firstPaused) old->Pause();
      old->ReleaseSink();
      KivDelete(old);
    }
    auto* c = KivNew<VideoController>("VideoPlayer.m_video", "pipeline_fuzzer", __LINE__, audio, stream, 0, looped);
    if (!c) return 0;
    // A loop never ends: 10 s of it show whether it plays on.
    bound = looped ? 100 : int((kLongestMedia + kSlack) / kFrame);
    auto farTarget = [&](MediaTime duration) {
      return duration * (run >> 5) / 8 + (farSeek ? duration * 1000 + 7 * kNanosecondsPerSecond : 0);
    };
    const auto started = std::chrono::steady_clock::now();
    for (; frames < bound; ++frames) {
      if (std::chrono::steady_clock::now() - started > kWallBudget) {
        outOfTime = true;
        break;
      }
      const bool busy = Settle(*c, s);
      MediaTime duration = c->GetParser() ? std::min(c->GetParser()->GetDuration(), kLongestMedia) : 0;
      if (pauseResumeSeek) {
        // Paused at the first seek's frame, resumed, then sought.
        if (frames == seekFrame) c->Pause();
        if (frames == secondSeekFrame) c->Resume();
        if (frames == secondSeekFrame + 2) c->Seek(farTarget(duration));
      } else {
        if (frames == seekFrame) c->Seek(duration * (when & 7) / 8);
        if (frames == secondSeekFrame) c->Seek(farTarget(duration));
        if (frames == seekFrame + 2) c->Pause();
        if (frames == seekFrame + 4) c->Resume();
      }
      if (realSink) vell::Tick();  // the engine sink's hand-over
      c->Update();
      bool moved = busy || c->GetState() != lastState || c->GetMediaTime() != lastTime || c->IsPaused();
      lastState = c->GetState();
      lastTime = c->GetMediaTime();
      frozenFor = moved ? 0 : frozenFor + 1;
      if (frozenFor >= kFrozenFrames && (!looped || c->GetState() != PLAYING)) break;
      if (std::getenv("VP_FUZZ_TRACE")) {
        EncodedFrameQueue* ea = c->GetParser() ? c->GetParser()->GetAudioQueue() : nullptr;
        PcmQueue* pcm = c->GetAudioDecoder() ? c->GetAudioDecoder()->GetFrameQueue() : nullptr;
        std::fprintf(stderr, "frame %d %s media %llu paused %d enc %d/%d pcm %d/%d fin %d err %d/%d\n", frames,
                     StateName(c->GetState()), (unsigned long long)c->GetMediaTime(), c->IsPaused(),
                     ea ? int(ea->Count()) : -1, ea ? int(ea->IsStopped()) : -1, pcm ? int(pcm->Count()) : -1,
                     pcm ? int(pcm->IsStopped()) : -1, s ? int(s->IsFinished()) : -1, c->GetErrors().parserError,
                     c->GetErrors().audioDecoderError);
        EncodedFrameQueue* ev = c->GetParser() ? c->GetParser()->GetVideoQueue() : nullptr;
        PictureQueue* pq = c->GetVideoDecoder() ? c->GetVideoDecoder()->GetFrameQueue() : nullptr;
        std::fprintf(stderr, "   video enc %d/%d pictures %d/%d verr %d metadata %d\n", ev ? int(ev->Count()) : -1,
                     ev ? int(ev->IsStopped()) : -1, pq ? int(pq->Count()) : -1, pq ? int(pq->IsStopped()) : -1,
                     c->GetErrors().videoDecoderError, c->GetParser() ? int(c->GetParser()->IsMetadataReady()) : -1);
      }
      if (c->GetState() == DONE) break;
      if (realSink) {
        AdvanceWithDevices(kFrame);
      } else {
        vell::AdvanceManualClockNs(kFrame);
      }
      if (s) s->Advance(kFrame);
    }
    state = c->GetState();
    KivDelete(c);
  }
  if (frozenFor >= kFrozenFrames && state != DONE) {
    std::fprintf(stderr, "frozen in %s for %d frames of 100 ms\n", StateName(state), frozenFor);
    abort();
  }
  if (!looped && !outOfTime && state != DONE) {
    std::fprintf(stderr, "no DONE within %d frames of 100 ms: %s\n", bound, StateName(state));
    abort();
  }
  if (vell::GetTotalLiveBlocks() != blocksBefore) {
    std::fprintf(stderr, "tracked blocks left: %s\n", vell::MemoryReport().c_str());
    abort();
  }
  return 0;
}
