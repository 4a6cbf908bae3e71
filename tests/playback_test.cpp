// The whole pipeline on real files: parser, both decoders and the converter
// under the controller, with a sink that plays at the pace of the host's
// manual clock. Before each engine frame the test lets the worker threads
// fill their queues, so the outcome does not depend on scheduling: with the
// clock stepped by less than a picture's duration, every picture is shown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/kiv_memory.h"
#include "runtime/kiv_mutex.h"
#include "runtime/kiv_thread.h"
#include "vell/clock.h"
#include "vell/log.h"
#include "vell/memory.h"
#include "videoplayer/controller/video_controller.h"
#include "tests/support/memory_doubles.h"

namespace {

constexpr MediaTime kTick = 10 * kNanosecondsPerMillisecond;
constexpr MediaTime kLead = 200 * kNanosecondsPerMillisecond;

std::vector<uint8_t> ReadFixture(const char* name) {
  std::string path = std::string(VP_TEST_DATA_DIR) + "/" + name;
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

// Plays like a device whose clock is the host's manual clock: it keeps at
// most kLead of audio taken ahead of what has been "heard".
class ClockedSink : public IAudioSink {
 public:
  ~ClockedSink() override { Stop(); }

  void Start(const AudioMetadata& metadata, PcmQueue& queue) override {
    Stop();
    KivLock lock(m_mutex);
    m_rate = metadata.sampleRate;
    m_queue = &queue;
    m_ended = false;
    m_stop = false;
    m_started = true;
    m_thread = KivThread(&ClockedSink::Run, this);
  }
  void Stop() override {
    m_stop = true;
    if (m_thread.Joinable()) m_thread.Join();
  }
  void Pause() override {
    KivLock lock(m_mutex);
    m_pauses++;
  }
  void Resume() override {
    KivLock lock(m_mutex);
    m_pauses--;
  }
  // Called once per engine frame by the test, after the clock moved.
  void Advance(MediaTime step) {
    KivLock lock(m_mutex);
    if (m_started && m_pauses == 0) m_heard = std::min(m_heard + step, m_received);
  }
  MediaTime GetMediaTime() override {
    KivLock lock(m_mutex);
    return m_base + m_heard;
  }
  bool IsFinished() override {
    KivLock lock(m_mutex);
    return m_ended && m_heard >= m_received;
  }
  // True when the sink holds its full lead or has reached the end.
  bool Ready() {
    KivLock lock(m_mutex);
    return !m_started || m_ended || m_received >= m_heard + kLead;
  }
  std::vector<MediaTime> Markers() {
    KivLock lock(m_mutex);
    return m_markers;
  }
  int Pauses() {
    KivLock lock(m_mutex);
    return m_pauses;
  }

 private:
  // Polls instead of blocking in Pop, so that Stop needs nothing but the
  // flag; this is a test device, not a model of the module's sinks.
  void Run() {
    while (!m_stop) {
      if (!WantsMore() || (m_queue->Count() == 0 && !m_queue->IsStopped())) {
        KivThreadSleep(1);
        continue;
      }
      PcmQueue::Handle frame = m_queue->Pop();
      Take(frame.Get());
      if (!frame) KivThreadSleep(1);  // the end; a seek may reopen the queue
    }
  }

  bool WantsMore() {
    KivLock lock(m_mutex);
    return m_received < m_heard + kLead;
  }

  // Null is the end of the queue.
  void Take(const PcmFrame* frame) {
    KivLock lock(m_mutex);
    m_ended = frame == nullptr;
    if (!frame) return;
    if (frame->IsStartMarker()) {
      m_base = frame->timestamp;
      m_heard = m_received = 0;
      m_markers.push_back(frame->timestamp);
    } else if (m_rate) {
      m_received += MediaTime(frame->samples) * kNanosecondsPerSecond / m_rate;
    }
  }

  KivThread m_thread;
  std::atomic<bool> m_stop{false};
  KivMutex m_mutex{"ClockedSink", "m_mutex"};
  PcmQueue* m_queue = nullptr;  // guarded by m_mutex until the thread starts
  uint32_t m_rate = 0;
  int m_pauses = 0;
  bool m_started = false;
  bool m_ended = false;
  MediaTime m_base = 0, m_heard = 0, m_received = 0;
  std::vector<MediaTime> m_markers;
};

struct Shown {
  std::vector<MediaTime> timestamps;
  uint32_t width = 0, height = 0;
  bool opaqueEverywhere = true;
};

class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vell::SetLogEcho(false);
    vell::UseManualClock();
    m_liveBefore = vell::GetTotalLiveBytes();
  }
  void TearDown() override {
    vell::UseRealClock();
    vell::SetLogEcho(true);
    EXPECT_EQ(m_liveBefore, vell::GetTotalLiveBytes()) << vell::MemoryReport();
  }

  // Lets the workers fill what the next engine frame needs: in initial
  // buffering everything the controller waits for, later the picture queue
  // and the sink's lead.
  static bool PipelineFilled(VideoController& c, ClockedSink* sink) {
    IVideoDecoder* v = c.GetVideoDecoder();
    IAudioDecoder* a = c.GetAudioDecoder();
    switch (c.GetState()) {
      case PARSING_METADATA:
        return c.GetParser()->IsMetadataReady() || c.GetParser()->GetError() != 0;
      case INITIAL_BUFFERING: {
        EncodedFrameQueue* audio = c.GetParser()->GetAudioQueue();
        EncodedFrameQueue* video = c.GetParser()->GetVideoQueue();
        bool encoded = (audio && audio->IsFull()) || (video && video->IsFull()) || (!audio && !video);
        return encoded && (!v || v->GetFrameQueue()->IsFull()) && (!a || a->GetFrameQueue()->IsFull());
      }
      case DONE:
        return true;
      default:
        return (!v || v->GetFrameQueue()->IsFull()) && (!sink || sink->Ready());
    }
  }

  static void LetPipelineFill(VideoController& c, ClockedSink* sink) {
    for (int i = 0; i < 20000 && !PipelineFilled(c, sink); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // One engine frame: fill, update, note the picture, move the clock.
  static void Tick(VideoController& c, ClockedSink* sink, Shown* shown) {
    LetPipelineFill(c, sink);
    c.Update();
    if (VideoFrame* f = c.GetCurrentFrame()) {
      if (shown->timestamps.empty() || shown->timestamps.back() != f->timestamp) {
        shown->timestamps.push_back(f->timestamp);
        shown->width = f->width;
        shown->height = f->height;
        for (size_t i = 3; i < size_t(f->width) * f->height * 4; i += 4) {
          if (f->pixels[i] != 255) shown->opaqueEverywhere = false;
        }
      }
    }
    vell::AdvanceManualClockNs(kTick);
    if (sink) sink->Advance(kTick);
  }

  static int RunUntil(VideoController& c, ClockedSink* sink, Shown* shown, State state, int maxTicks = 2000) {
    int ticks = 0;
    while (c.GetState() != state && ticks++ < maxTicks) Tick(c, sink, shown);
    return ticks;
  }

  uint64_t m_liveBefore = 0;
};

bool Increasing(const std::vector<MediaTime>& t) {
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i] <= t[i - 1]) return false;
  }
  return true;
}

struct FileCase {
  const char* file;
  bool withSink;
  size_t pictures;
  uint32_t width, height;
};

TEST_F(PlaybackTest, PlayToDone_EveryPictureShownOnceInOrder) {
  const FileCase cases[] = {
      {"vp8_vorbis.webm", true, 50, 96, 64},
      {"vp9_vorbis.webm", false, 50, 96, 64},
      {"video_only.webm", true, 30, 64, 48},  // the sink is set aside
      {"odd_size.webm", false, 25, 33, 17},
      {"vp9_444.webm", false, 25, 96, 64},
      {"blockgroups.webm", true, 50, 96, 64},
      {"laced_vorbis.webm", true, 50, 96, 64},
      {"unknown_size_clusters.webm", true, 50, 96, 64},
      {"opus_audio.webm", true, 50, 96, 64},  // no Opus decoder: silent, on the stopwatch
  };
  for (const FileCase& fc : cases) {
    SCOPED_TRACE(fc.file);
    std::vector<uint8_t> bytes = ReadFixture(fc.file);
    ASSERT_FALSE(bytes.empty());
    TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
    ClockedSink sink;
    Shown shown;
    auto* c = KivNew<VideoController>("VideoPlayer.m_video", "test", __LINE__, fc.withSink ? &sink : nullptr,
                                      stream, 0, false);
    RunUntil(*c, fc.withSink ? &sink : nullptr, &shown, DONE);
    EXPECT_EQ(DONE, c->GetState());
    EXPECT_FALSE(c->GetErrors().HasError()) << c->GetErrors().GetMessage();
    EXPECT_EQ(fc.pictures, shown.timestamps.size());
    EXPECT_TRUE(Increasing(shown.timestamps));
    EXPECT_EQ(fc.width, shown.width);
    EXPECT_EQ(fc.height, shown.height);
    EXPECT_TRUE(shown.opaqueEverywhere);
    KivDelete(c);
  }
}

TEST_F(PlaybackTest, AlphaFile_PicturesCarryTransparency) {
  for (const char* file : {"vp8_alpha.webm", "vp9_alpha.webm"}) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> bytes = ReadFixture(file);
    TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
    Shown shown;
    auto* c = KivNew<VideoController>("VideoPlayer.m_video", "test", __LINE__, nullptr, stream, 0, false);
    RunUntil(*c, nullptr, &shown, DONE);
    EXPECT_EQ(50u, shown.timestamps.size());
    EXPECT_FALSE(shown.opaqueEverywhere);
    KivDelete(c);
  }
}

TEST_F(PlaybackTest, SeekWhilePlaying_RestartsAtTheTargetWithAStartMarker) {
  std::vector<uint8_t> bytes = ReadFixture("vp8_vorbis.webm");
  TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
  ClockedSink sink;
  Shown shown;
  auto* c = KivNew<VideoController>("VideoPlayer.m_video", "test", __LINE__, &sink, stream, 0, false);
  RunUntil(*c, &sink, &shown, PLAYING);
  for (int i = 0; i < 30; ++i) Tick(*c, &sink, &shown);
  const MediaTime target = 1000 * kNanosecondsPerMillisecond;
  c->Seek(target);
  EXPECT_EQ(target, c->GetMediaTime());
  size_t before = shown.timestamps.size();
  RunUntil(*c, &sink, &shown, DONE);
  ASSERT_GT(shown.timestamps.size(), before);
  // Pictures before the target are decoded but never shown.
  EXPECT_GE(shown.timestamps[before], target);
  std::vector<MediaTime> markers = sink.Markers();
  ASSERT_EQ(2u, markers.size());
  EXPECT_LE(markers[1], target + 50 * kNanosecondsPerMillisecond);
  EXPECT_GE(markers[1], target - 50 * kNanosecondsPerMillisecond);
  EXPECT_EQ(0, sink.Pauses());
  KivDelete(c);
}

// Seeking back while the pipeline is full: the pictures and audio the
// workers already held from before the seek must never reach the screen.
TEST_F(PlaybackTest, SeekBackWhilePlaying_NoPictureFromBeforeTheSeek) {
  for (int round = 0; round < 5; ++round) {
    std::vector<uint8_t> bytes = ReadFixture("vp8_vorbis.webm");
    TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
    ClockedSink sink;
    Shown shown;
    auto* c = KivNew<VideoController>("VideoPlayer.m_video", "test", __LINE__, &sink, stream, 0, false);
    RunUntil(*c, &sink, &shown, PLAYING);
    for (int i = 0; i < 120 + round * 7; ++i) Tick(*c, &sink, &shown);
    c->Seek(400 * kNanosecondsPerMillisecond);
    Shown after;
    RunUntil(*c, &sink, &after, DONE);
    ASSERT_FALSE(after.timestamps.empty());
    EXPECT_GE(after.timestamps.front(), 400 * kNanosecondsPerMillisecond);
    EXPECT_TRUE(Increasing(after.timestamps));
    KivDelete(c);
  }
}

// After the end of the input every worker has stopped its output; a seek
// must still reach them and play the file again.
TEST_F(PlaybackTest, SeekAfterTheInputEnded_PlaysAgain) {
  for (bool withSink : {false, true}) {
    SCOPED_TRACE(withSink ? "sink" : "no sink");
    std::vector<uint8_t> bytes = ReadFixture("vp8_vorbis.webm");
    TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
    ClockedSink sink;
    ClockedSink* s = withSink ? &sink : nullptr;
    Shown shown;
    auto* c = KivNew<VideoController>("VideoPlayer.m_video", "test", __LINE__, s, stream, 0, false);
    RunUntil(*c, s, &shown, PLAYING);
    // Play until the last picture is queued and the picture queue stopped.
    int guard = 0;
    while (!c->GetVideoDecoder()->GetFrameQueue()->IsStopped() && guard++ < 2000) Tick(*c, s, &shown);
    ASSERT_EQ(PLAYING, c->GetState());
    c->Seek(0);
    Shown again;
    RunUntil(*c, s, &again, DONE);
    EXPECT_EQ(DONE, c->GetState());
    EXPECT_EQ(50u, again.timestamps.size());
    KivDelete(c);
  }
}

TEST_F(PlaybackTest, Looped_TimestampsKeepGrowingPastTheDuration) {
  for (const char* file : {"vp8_vorbis.webm", "no_duration.webm"}) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> bytes = ReadFixture(file);
    TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
    ClockedSink sink;
    Shown shown;
    auto* c = KivNew<VideoController>("VideoPlayer.m_video", "test", __LINE__, &sink, stream, 0, true);
    RunUntil(*c, &sink, &shown, PLAYING);
    for (int i = 0; i < 500; ++i) Tick(*c, &sink, &shown);  // 5 s of a 2 s file
    EXPECT_NE(DONE, c->GetState());
    EXPECT_GT(shown.timestamps.size(), 110u);
    EXPECT_TRUE(Increasing(shown.timestamps));
    EXPECT_GT(shown.timestamps.back(), 4000 * kNanosecondsPerMillisecond);
    KivDelete(c);
  }
}

TEST_F(PlaybackTest, BrokenFiles_EndInDoneOrPlayOnWithoutCrashing) {
  for (const char* file : {"not_ebml.bin", "trunc_ebml_header.webm", "trunc_tracks.webm", "trunc_cluster.webm",
                           "trunc_before_clusters.webm", "garbage_payload.webm", "garbage_in_cluster.webm",
                           "huge_cluster_size.webm", "huge_block_size.webm", "matroska_doctype.mkv"}) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> bytes = ReadFixture(file);
    ASSERT_FALSE(bytes.empty());
    TestMemoryStream stream(bytes.data(), bytes.data() + bytes.size());
    ClockedSink sink;
    Shown shown;
    auto* c = KivNew<VideoController>("VideoPlayer.m_video", "test", __LINE__, &sink, stream, 0, false);
    RunUntil(*c, &sink, &shown, DONE, 1000);
    EXPECT_EQ(DONE, c->GetState());
    EXPECT_TRUE(Increasing(shown.timestamps));
    KivDelete(c);
  }
}

}  // namespace
