// Shared by the VideoController tests: the playback options they start from,
// the log and statistics they read back, and the fixture that puts the host
// on its manual clock and checks that nothing is left allocated.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/kiv_host.h"
#include "tests/doubles/playback.h"
#include "videoplayer/controller/statistics.h"
#include "videoplayer/controller/video_controller.h"
#include "videoplayer/core/factories.h"

namespace controllertest {

using doubles::DoubleSetup;
using doubles::Doubles;
using doubles::Ms;
using doubles::Playback;
using doubles::PlaybackOptions;

// Media times and the manual clock both count nanoseconds, so this one constant serves seeks,
// timestamps and clock steps.
constexpr MediaTime kSecond = kNanosecondsPerSecond;

// The tests compare whole lines, so these texts have to match the controller's wording exactly.
const char kLogFinished[] = "VideoController: playback is finished";
const char kLogBuffering[] =
    "VideoController: starting buffering because audio/video queues are running low on frames";
const char kLogFollowUpPause[] = "VideoController: starting buffering followup pause";
const char kLogResuming[] = "VideoController: resuming playback after buffering";

// The defaults are the full set-up; the helpers below each take one thing away.
inline PlaybackOptions WithSink() { return {}; }
inline PlaybackOptions WithoutSink() {
  PlaybackOptions o;
  o.sink = false;
  return o;
}
inline PlaybackOptions WithoutAudioTrack() {
  PlaybackOptions o;
  o.audioTrack = false;
  return o;
}
inline PlaybackOptions WithoutAudioDecoder() {
  PlaybackOptions o;
  o.audioDecoder = false;
  return o;
}
// Takes options so that it can be combined, as in WithoutVideoDecoder(WithoutSink()).
inline PlaybackOptions WithoutVideoDecoder(PlaybackOptions o) {
  o.videoDecoder = false;
  return o;
}
// The test then calls Construct() itself, for instance after arming an allocation failure.
inline PlaybackOptions Unconstructed(PlaybackOptions o) {
  o.construct = false;
  return o;
}

// The lines logged since the last call; each must be on the module's channel.
inline std::vector<std::string> TakeLog() {
  // The checks in the loop are non-fatal, so a line on the wrong channel is reported and still
  // returned.
  std::vector<std::string> texts;
  for (const vell::LogLine& line : vell::TakeLogLines()) {
    EXPECT_EQ("_videoplayer", line.module);
    EXPECT_EQ("Main", line.channel);
    EXPECT_EQ(0, line.type);
    texts.push_back(line.text);
  }
  return texts;
}

// A total over every entry since the last reset; it equals one duration only while StatAdds is 1.
inline int64_t StatMs(const char* name) { return vell::GetStatistic(name).total; }
inline uint64_t StatAdds(const char* name) { return vell::GetStatistic(name).adds; }
const char* const kInitial = "VideoPlayer/initialBuffering";
const char* const kBuffering = "VideoPlayer/buffering";
const char* const kDestructor = "VideoPlayer/destructorTime";

inline MediaTime FrontTimestamp(Playback& p) {
  VideoFrame* front = p.Controller().GetCurrentFrame();
  // Zero is a valid timestamp, so having no picture is told by the largest value.
  return front ? front->timestamp : ~MediaTime(0);
}

class VideoControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vell::UseManualClock();
    vell::ResetStatistics();
    vell::SetLogEcho(false);
    vell::StartLogCapture();
    // Taken last, so that blocks allocated by the set-up above count as part of the baseline.
    m_liveBlocks = vell::GetTotalLiveBlocks();
  }
  void TearDown() override {
    // Comes first, so that a failure still armed cannot strike the report below or the next test.
    vell::ClearAllocationFailures();
    // Playbacks are locals of the test body and are destroyed by now, so any difference is a leak.
    EXPECT_EQ(m_liveBlocks, vell::GetTotalLiveBlocks()) << vell::MemoryReport();
    vell::StopLogCapture();
    vell::SetLogEcho(true);
    vell::UseRealClock();
  }

 private:
  uint64_t m_liveBlocks = 0;
};

}  // namespace controllertest
