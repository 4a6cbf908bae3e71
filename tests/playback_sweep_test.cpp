// The rule that no path waits forever, kept by one sweep over the real
// components: after any input, any component error and any allocation
// failure, and after a seek, a pause and a resume, the controller reaches
// PLAYING or DONE within the media's duration plus a few seconds of clock.
//
// The cases are a fixed table: every fixture whole, cut at three places and
// with one byte changed at four places, each played with a sink double,
// with the real engine sink (Ovra2Sink on the engine mixer), with the real
// wave sink (WaveOutAudioSink on the wave layer) and without a sink, looped
// once whole; and every tag the module allocates under failed for good,
// plus a fixed set of single allocations failed by count. Each case runs on
// the manual clock in engine frames of 40 ms, with a seek to the middle at
// frame 20 and a pause from frame 30 to frame 35. The whole file plays
// through each real sink three more times with a pause, a resume 0.48 s
// later and a seek to a quarter 0.2 s after that: before its audio is
// decoded, once it is all decoded, and at its end. Both real sinks play on
// the host's null devices, whose pace is the manual clock. A case passes
// when it reaches DONE within its bound (a looped one may instead have
// reached PLAYING and still play, or rebuffer, when the bound is reached)
// and every tracked block is freed after.
//
// Under the sanitizers fewer fixture variants are played (the whole file,
// one cut and one changed byte stay for every fixture, and under
// ThreadSanitizer the real sinks play only the whole file): the
// sanitizer's cost would otherwise outgrow the test's time limit.
//
// VP_SWEEP_VERBOSE=1 prints every case's outcome; VP_SWEEP_ONLY=TEXT plays
// only the allocation cases whose name contains TEXT.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "host/ovra2/ovra2.h"
#include "host/waveout/waveout.h"
#include "runtime/kiv_thread.h"
#include "tests/playback_test_support.h"
#include "videoplayer/sinks/ovra2_sink.h"
#include "videoplayer/sinks/waveout_sink.h"
namespace {

using namespace playbacktest;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
constexpr bool kSanitizer = true;
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool kThreadSanitizer = false;
constexpr bool kSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
constexpr bool kSanitizer = false;
#endif

constexpr MediaTime kFrame = 40 * kNanosecondsPerMillisecond;
constexpr int kSeekFrame = 20;
constexpr int kPauseFrame = 30;
constexpr int kResumeFrame = 35;
// What the bound allows beyond the media: the pause, two rebufferings with
// their 2 s follow-up pauses (a worker slowed by a loaded machine may let a
// queue run low), and the frames the start and the seek take.
constexpr MediaTime kSlack = 8 * kNanosecondsPerSecond;
// A rebuffering that ends keeps the rule: on a machine loaded enough, a
// worker or a sink's thread that runs late lets a queue run low any number
// of times, and each one costs its 2 s follow-up pause and a few frames of
// buffering. Every rebuffering whose follow-up pause ends, at another media
// time than the one before, extends the bound by that much; up to
// kMaxRecoveries, so that a playback that keeps rebuffering where it
// stands, or for ever, still fails.
constexpr MediaTime kRecoverySlack = 2500 * kNanosecondsPerMillisecond;
constexpr int kMaxRecoveries = 12;
// The bound counts the file's Duration, but at least 4 s (a file may not
// give one) and at most 25 s, the longest fixture's 20 s and some: a
// Duration damaged into something larger must not stretch the bound with it.
constexpr MediaTime kShortestMedia = 4 * kNanosecondsPerSecond;
constexpr MediaTime kLongestMedia = 25 * kNanosecondsPerSecond;

MediaTime BoundedMedia(VideoController& c) {
  MediaTime duration = c.GetParser() ? c.GetParser()->GetDuration() : 0;
  return std::min(std::max(duration, kShortestMedia), kLongestMedia);
}

enum class SinkKind { None, Double, Engine, Wave };

const char* SinkName(SinkKind kind) {
  switch (kind) {
    case SinkKind::None: return "without a sink";
    case SinkKind::Double: return "with a sink";
    case SinkKind::Engine: return "with Ovra2Sink";
    case SinkKind::Wave: return "with WaveOutAudioSink";
  }
  return "?";
}

// Where the pause, resume and seek come: frames 20 (seek), 30 and 35 (pause,
// resume); or a pause at the named point, the resume 12 frames later and a
// seek to a quarter 5 frames after that.
enum class Sequence { Standard, BeforeDecoded, AfterDecoded, AtTheEnd };

constexpr int kResumeAfter = 12;
constexpr int kSeekAfter = kResumeAfter + 5;

struct SweepCase {
  std::string name;
  std::string fixture;
  std::vector<uint8_t> bytes;
  SinkKind sink = SinkKind::Double;
  Sequence sequence = Sequence::Standard;
  bool looped = false;
  std::string failTag;   // every allocation under it fails
  uint64_t failNth = 0;  // the n-th allocation from the start fails
};

// Lets the workers run until the next Update has what it waits for, or
// until no worker has anything left to do: each waits for a signal only
// another thread gives (or sleeps in a poll of what such a thread would
// change), and the devices of the real sinks have mixed up to the manual
// clock. A stream that stops early or a component that failed ends there at
// once; what the rule is about is exactly the case where nothing comes.
// A looped stream whose audio never decodes keeps its reader and audio
// decoder busy for ever (each block it reads is thrown away); kBusyBound
// ends the wait for it, on the real clock, since nothing tells when such a
// pipeline has done enough for one engine frame.
constexpr std::chrono::milliseconds kBusyBound{kSanitizer ? 400 : 100};

// A null device holds its lead of 40 ms (less one 5 ms period) ahead of
// what it has played, or has nothing to play.
bool DevicesCaughtUp() {
  constexpr uint64_t kHeldFrames = 1680;
  return ovra2::DeviceMixedFramesForTesting() >= ovra2::DevicePlayedFrames() + kHeldFrames &&
         (waveout::OpenStreamsForTesting() == 0 ||
          waveout::DeviceMixedFramesForTesting() >= waveout::DevicePlayedFrames() + kHeldFrames);
}

// The engine sink has given the mixer's channel 0 more than the next engine
// frame plays, or has nothing to give: a playback thread slowed down by a
// loaded machine would otherwise let the channel run dry and stop the clock.
bool EngineChannelFed(VideoController& c) {
  constexpr uint32_t kFrameFloats = uint32_t(2 * 48000 * kFrame / kNanosecondsPerSecond);
  PcmQueue* pcm = c.GetAudioDecoder() ? c.GetAudioDecoder()->GetFrameQueue() : nullptr;
  if (c.GetState() != PLAYING || c.IsPaused() || !pcm || pcm->Count() == 0) return true;
  return ovra2::GetDirectSoundPtr()(nullptr, 0, 0) + kFrameFloats < ovra2::kChannelFloats;
}

void Settle(VideoController& c, ClockedSink* sink, SinkKind kind) {
  const bool devices = kind == SinkKind::Engine || kind == SinkKind::Wave;
  auto filled = [&] {
    return PipelineFilled(c, sink) && (!devices || DevicesCaughtUp()) &&
           (kind != SinkKind::Engine || EngineChannelFed(c));
  };
  auto idle = [&] { return KivWorkersIdleForTesting() && (!devices || DevicesCaughtUp()); };
  const auto end = std::chrono::steady_clock::now() + kBusyBound;
  while (!filled() && !idle() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

struct Outcome {
  bool made = false;  // the controller could be allocated
  State state = UNINITIALIZED;
  bool reachedPlaying = false;
  int frames = 0;
  int bound = 0;
  PlaybackErrors errors;
  uint64_t leakedBlocks = 0;
};

// The frame at which the case's pause comes, or -1 while its point is not
// reached yet.
bool AtPausePoint(const SweepCase& k, VideoController& c, IAudioSink* sink, int frame) {
  if (k.sequence == Sequence::BeforeDecoded) return frame == 2;
  PcmQueue* pcm = c.GetAudioDecoder() ? c.GetAudioDecoder()->GetFrameQueue() : nullptr;
  bool decoded = c.GetState() == PLAYING && (!pcm || pcm->IsStopped());
  if (k.sequence == Sequence::AfterDecoded) return decoded;
  bool ended = c.GetState() == PLAYING && (!sink || sink->IsFinished() || (decoded && (!pcm || pcm->Count() == 0)));
  return k.sequence == Sequence::AtTheEnd && ended;
}

Outcome Play(const SweepCase& k) {
  const uint64_t blocksBefore = vell::GetTotalLiveBlocks();
  Outcome out;
  {
    TestMemoryStream stream(k.bytes.data(), k.bytes.data() + k.bytes.size());
    ClockedSink clocked;
    Ovra2Sink engine;
    WaveOutAudioSink wave;
    const bool real = k.sink == SinkKind::Engine || k.sink == SinkKind::Wave;
    if (k.sink == SinkKind::Engine) {
      std::string refused = engine.Initialize(reinterpret_cast<intptr_t>(ovra2::GetDirectSoundPtr()),
                                              reinterpret_cast<intptr_t>(ovra2::GetStreamPositionPtr()), 0);
      EXPECT_EQ(refused, "");
    }
    ClockedSink* s = k.sink == SinkKind::Double ? &clocked : nullptr;
    IAudioSink* sink = k.sink == SinkKind::Double ? static_cast<IAudioSink*>(&clocked)
                       : k.sink == SinkKind::Engine ? static_cast<IAudioSink*>(&engine)
                       : k.sink == SinkKind::Wave   ? static_cast<IAudioSink*>(&wave)
                                                    : nullptr;
    if (!k.failTag.empty()) vell::FailAllocationsWithTag(k.failTag.c_str());
    if (k.failNth) vell::FailNthAllocation(k.failNth);
    auto* c = KivNew<VideoController>("VideoPlayer.m_video", "sweep", __LINE__, sink, stream, 0, k.looped);
    out.made = c != nullptr;
    if (c) {
      out.bound = int((kShortestMedia + kSlack) / kFrame);
      int pausedAt = -1;
      int recoveries = 0;
      MediaTime lastRecoveredAt = -1;
      for (; out.frames < out.bound; ++out.frames) {
        Settle(*c, s, k.sink);
        // A seek after the pause point plays three quarters again, with the
        // rebufferings that the engine sink's half-sized takes from the PCM
        // queue may add on a loaded machine.
        const MediaTime replay = k.sequence == Sequence::Standard ? 0 : BoundedMedia(*c);
        if (c->GetState() > PARSING_METADATA) {
          out.bound = int((BoundedMedia(*c) + replay + kSlack + recoveries * kRecoverySlack) / kFrame);
        }
        const MediaTime duration = c->GetParser() ? std::min(c->GetParser()->GetDuration(), kLongestMedia) : 0;
        if (k.sequence == Sequence::Standard) {
          if (out.frames == kSeekFrame && c->GetParser()) c->Seek(duration / 2);
          if (out.frames == kPauseFrame) c->Pause();
          if (out.frames == kResumeFrame) c->Resume();
        } else {
          if (pausedAt < 0 && AtPausePoint(k, *c, sink, out.frames)) {
            pausedAt = out.frames;
            c->Pause();
          }
          if (pausedAt >= 0 && out.frames == pausedAt + kResumeAfter) c->Resume();
          if (pausedAt >= 0 && out.frames == pausedAt + kSeekAfter && c->GetParser()) c->Seek(duration / 4);
        }
        if (real) vell::Tick();  // the engine sink's hand-over
        const State before = c->GetState();
        c->Update();
        if (c->GetState() == PLAYING) out.reachedPlaying = true;
        const bool pauseEnded = c->GetState() == PLAYING || c->GetState() == BUFFERING;
        if (before == FINISHING_BUFFERING && pauseEnded && recoveries < kMaxRecoveries &&
            c->GetMediaTime() != lastRecoveredAt) {
          lastRecoveredAt = c->GetMediaTime();
          recoveries++;
        }
        if (std::getenv("VP_SWEEP_TRACE")) {
          PcmQueue* pcm = c->GetAudioDecoder() ? c->GetAudioDecoder()->GetFrameQueue() : nullptr;
          std::fprintf(stderr, "frame %d %s media %.3f paused %d pcm %d/%d sink finished %d\n", out.frames,
                       StateName(c->GetState()), double(c->GetMediaTime()) / 1e9, c->IsPaused(),
                       pcm ? int(pcm->Count()) : -1, pcm ? int(pcm->IsStopped()) : -1,
                       sink ? int(sink->IsFinished()) : -1);
        }
        if (c->GetState() == DONE) break;
        vell::AdvanceManualClockNs(kFrame);
        if (s) s->Advance(kFrame);
      }
      out.state = c->GetState();
      out.errors = c->GetErrors();
      vell::ClearAllocationFailures();
      KivDelete(c);
    }
    vell::ClearAllocationFailures();
  }
  out.leakedBlocks = vell::GetTotalLiveBlocks() - blocksBefore;
  return out;
}

std::vector<std::string> MediaFixtures() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(VP_TEST_DATA_DIR)) {
    std::string name = entry.path().filename().string();
    for (const char* ending : {".webm", ".mkv", ".bin"}) {
      if (name.size() > 4 && name.compare(name.size() - std::strlen(ending), std::string::npos, ending) == 0) {
        names.push_back(name);
      }
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The variants of one fixture, each with and without a sink, and the whole
// file looped.
std::vector<SweepCase> FixtureCases(const std::string& fixture) {
  const std::vector<uint8_t> whole = LoadFixture(fixture);
  struct Variant {
    std::string name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Variant> variants{{"whole", whole}};
  for (int quarter = 1; quarter <= 3; ++quarter) {
    size_t length = whole.size() * quarter / 4;
    variants.push_back({"first " + std::to_string(length) + " bytes",
                        std::vector<uint8_t>(whole.begin(), whole.begin() + length)});
  }
  // Near the front (headers, codec data), then through the clusters.
  for (size_t at : {whole.size() / 64, whole.size() / 16, whole.size() / 3, whole.size() * 2 / 3}) {
    Variant v{"byte " + std::to_string(at) + " changed", whole};
    if (at < v.bytes.size()) v.bytes[at] ^= 0x5A;
    variants.push_back(v);
  }
  std::vector<SweepCase> cases;
  for (size_t i = 0; i < variants.size(); ++i) {
    const bool kept = i == 0 || i == 1 || i == 4;
    // Under ThreadSanitizer: the whole file, the first cut, the first change.
    if (kThreadSanitizer && !kept) continue;
    for (SinkKind sink : {SinkKind::Double, SinkKind::Engine, SinkKind::Wave, SinkKind::None}) {
      const bool real = sink == SinkKind::Engine || sink == SinkKind::Wave;
      if (real && ((kSanitizer && !kept) || (kThreadSanitizer && i != 0))) continue;
      SweepCase k;
      k.fixture = fixture;
      k.name = variants[i].name + ", " + SinkName(sink);
      k.bytes = variants[i].bytes;
      k.sink = sink;
      cases.push_back(std::move(k));
    }
  }
  for (SinkKind sink : {SinkKind::Engine, SinkKind::Wave}) {
    const std::pair<Sequence, const char*> points[] = {{Sequence::BeforeDecoded, "before its audio is decoded"},
                                                       {Sequence::AfterDecoded, "once its audio is decoded"},
                                                       {Sequence::AtTheEnd, "at its end"}};
    for (const auto& [sequence, when] : points) {
      SweepCase k;
      k.fixture = fixture;
      k.name = std::string("whole, ") + SinkName(sink) + ", paused, resumed and sought " + when;
      k.bytes = whole;
      k.sink = sink;
      k.sequence = sequence;
      cases.push_back(std::move(k));
    }
  }
  SweepCase looped;
  looped.fixture = fixture;
  looped.name = "whole, looped, with a sink";
  looped.bytes = whole;
  looped.looped = true;
  cases.push_back(std::move(looped));
  return cases;
}

void ExpectKeepsTheRule(const SweepCase& k, const Outcome& out) {
  SCOPED_TRACE(k.fixture + ": " + k.name);
  if (std::getenv("VP_SWEEP_VERBOSE")) {
    std::fprintf(stderr, "%s: %s -> %s after %d frames\n", k.fixture.c_str(), k.name.c_str(), StateName(out.state),
                 out.frames);
  }
  EXPECT_EQ(0u, out.leakedBlocks) << vell::MemoryReport();
  if (!out.made) return;  // the owner treats it as a failed allocation of the player
  if (k.looped) {
    // A loop never ends; it must have played, and still be playing (or
    // rebuffering, for a loop whose audio is too sparse to keep up) or done.
    EXPECT_TRUE(out.state == DONE || (out.reachedPlaying && out.state >= PLAYING))
        << StateName(out.state) << " after " << out.frames << " frames";
  } else {
    EXPECT_EQ(DONE, out.state) << StateName(out.state) << " after " << out.frames << " frames of " << out.bound
                               << "; errors " << out.errors.parserError << "/" << out.errors.audioDecoderError
                               << "/" << out.errors.videoDecoderError;
  }
}

class PlaybackSweep : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    vell::SetLogEcho(false);
    vell::UseManualClock();
    std::string error;
    ASSERT_TRUE(ovra2::OpenDevice("null", &error)) << error;
    ASSERT_TRUE(waveout::OpenDevice("null", &error)) << error;
  }
  void TearDown() override {
    ovra2::CloseDevice();
    waveout::CloseDevice();
    vell::ClearAllocationFailures();
    vell::UseRealClock();
    vell::SetLogEcho(true);
  }
};

TEST_P(PlaybackSweep, EveryVariant_EndsInDoneOrPlaysOnWithinTheBound) {
  for (const SweepCase& k : FixtureCases(GetParam())) ExpectKeepsTheRule(k, Play(k));
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& ch : name) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PlaybackSweep, ::testing::ValuesIn(MediaFixtures()), TestName);

// ---- allocation failures ---------------------------------------------------

// The tags one ordinary playback (with a sink, a seek and loop mode) allocates
// under, read from the host's memory report, and how many allocations it made.
struct Census {
  std::vector<std::string> tags;
  uint64_t allocations = 0;
};

Census TakeCensus() {
  Census census;
  std::map<std::string, uint64_t> allocsBefore;
  auto read = [](std::map<std::string, uint64_t>* into) {
    std::istringstream report(vell::MemoryReport());
    for (std::string line; std::getline(report, line);) {
      size_t at = line.find(" live=");
      size_t allocs = line.find(" allocs=");
      if (at == std::string::npos || allocs == std::string::npos) continue;
      (*into)[line.substr(0, at)] = std::stoull(line.substr(allocs + 8));
    }
  };
  read(&allocsBefore);
  uint64_t total = vell::GetTotalAllocations();
  for (bool looped : {false, true}) {
    SweepCase k;
    k.fixture = "vp8_vorbis.webm";
    k.bytes = LoadFixture("vp8_vorbis.webm");
    k.looped = looped;
    Play(k);
  }
  census.allocations = (vell::GetTotalAllocations() - total) / 2;
  std::map<std::string, uint64_t> allocsAfter;
  read(&allocsAfter);
  for (const auto& [tag, count] : allocsAfter) {
    if (count > allocsBefore[tag] && tag != "VideoPlayer.m_video") census.tags.push_back(tag);
  }
  return census;
}

class AllocationSweep : public PlaybackSweep {};

TEST_F(AllocationSweep, EveryTagAndCount_EndsInDoneOrPlaysOnWithinTheBound) {
  Census census = TakeCensus();
  ASSERT_GT(census.tags.size(), 10u) << vell::MemoryReport();
  std::vector<SweepCase> cases;
  auto add = [&](const std::string& name, const std::string& tag, uint64_t nth) {
    for (int mode = 0; mode < 3; ++mode) {
      SweepCase k;
      k.fixture = "vp8_vorbis.webm";
      k.bytes = LoadFixture("vp8_vorbis.webm");
      k.sink = mode != 1 ? SinkKind::Double : SinkKind::None;
      k.looped = mode == 2;
      k.failTag = tag;
      k.failNth = nth;
      k.name = name + (mode == 0 ? ", with a sink" : mode == 1 ? ", without a sink" : ", looped");
      cases.push_back(std::move(k));
    }
  };
  for (const std::string& tag : census.tags) add("every allocation of " + tag + " fails", tag, 0);
  // Geometric steps through one playback's allocations, each failed once.
  for (uint64_t n = 1; n <= census.allocations; n = n * 3 / 2 + 1) {
    add("allocation " + std::to_string(n) + " fails", "", n);
  }
  for (const SweepCase& k : cases) {
    const char* only = std::getenv("VP_SWEEP_ONLY");
    if (only && k.name.find(only) == std::string::npos) continue;
    ExpectKeepsTheRule(k, Play(k));
  }
}

}  // namespace
