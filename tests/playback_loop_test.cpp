// A looped file played for a hundred passes through the whole pipeline, on
// the manual clock: every pass of sound is the samples the file decodes to,
// and the pictures of each pass come up with the sound of that pass, as the
// sink has played it, however many passes went before.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/playback_test_support.h"

namespace {

using namespace playbacktest;

// Short enough that a picture comes up within 5 ms of its time, which bounds
// what one reading of the offset can be off by.
constexpr MediaTime kStep = 5 * kNanosecondsPerMillisecond;
constexpr int kPasses = 100;

class PlaybackLoopTest : public ManualClockPlaybackTest {};

void LetPipelineFill(VideoController& c, ClockedSink& sink) {
  for (int i = 0; i < 20000 && !PipelineFilled(c, &sink); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct DriftCase {
  const char* file;
  // What ffmpeg decodes from the file (ffmpeg -i FILE -f s16le -: bytes / 2
  // / channels): the Opus pre-skip and the last block's DiscardPadding off,
  // the Vorbis overlaps. The Durations say 2.008 s and 2.003 s.
  uint64_t samplesPerPass;
  uint32_t rate;
};

// The first picture of pass k has its file time t = T - k * pass; the sound
// the sink plays at that moment has its own place in its pass, (heard - k *
// samplesPerPass) / rate. Their difference is the picture-to-sound offset of
// pass k, and it must not move from pass to pass.
TEST_F(PlaybackLoopTest, HundredPasses_PicturesStayWithTheSoundOfTheirPass) {
  // Damage read past in the first pass: every pass has the silence the
  // decoder puts in its gap (0.80 to 1.19 s), and the pass counts it.
  const DriftCase cases[] = {{"vp9_opus.webm", 96000, 48000},
                             {"vp9_vorbis.webm", 88640, 44100},
                             {"garbage_in_cluster.webm", 96800, 48000}};
  for (const DriftCase& d : cases) {
    SCOPED_TRACE(d.file);
    ClockedSink sink;
    PlayerUnderTest player(LoadFixture(d.file), &sink, /*looped=*/true);
    VideoController& c = *player.Get();
    for (int i = 0; i < 2000 && c.GetState() != PLAYING; ++i) {
      LetPipelineFill(c, sink);
      c.Update();
      vell::AdvanceManualClockNs(kStep);
      sink.Advance(kStep);
    }
    ASSERT_EQ(c.GetState(), PLAYING);
    const MediaTime pass = c.GetParser()->GetLoopPassLength();
    ASSERT_NE(pass, 0u);
    std::vector<double> offsets;  // ms, by pass
    MediaTime lastFront = ~MediaTime(0);
    const int maxSteps = int((kPasses + 1) * pass / kStep) + 2000;
    for (int i = 0; i < maxSteps && offsets.size() <= size_t(kPasses); ++i) {
      LetPipelineFill(c, sink);
      c.Update();
      ASSERT_EQ(c.GetState(), PLAYING) << "no rebuffering, no end";
      VideoFrame* front = c.GetCurrentFrame();
      if (front && front->timestamp != lastFront) {
        lastFront = front->timestamp;
        const MediaTime k = front->timestamp / pass;
        if (k == offsets.size()) {
          const double picture = double(front->timestamp - k * pass) / 1e6;
          const double sound =
              (double(sink.HeardSamples()) - double(k * d.samplesPerPass)) * 1000.0 / d.rate;
          offsets.push_back(picture - sound);
          // The player's own measure, against the sink's played time too.
          const ControllerPictureCounts& counts = c.GetPictureCounts();
          if (k > 0) {
            EXPECT_TRUE(counts.soundOffsetMeasured);
            EXPECT_LE(std::llabs(counts.soundOffset), int64_t(10 * kNanosecondsPerMillisecond + kStep))
                << "pass " << k;
          }
        }
      }
      vell::AdvanceManualClockNs(kStep);
      sink.Advance(kStep);
    }
    ASSERT_EQ(offsets.size(), size_t(kPasses) + 1);
    for (size_t k = 1; k < offsets.size(); ++k) {
      EXPECT_LE(std::abs(offsets[k] - offsets[0]), 10.0) << "pass " << k << ": " << offsets[k] << " ms";
    }
    // Every pass of sound the sink took is the file's samples, no more, no
    // fewer: frames belong to the pass their timestamp lies in (a pass's
    // first frame is stamped at its start, to the rounding of the file's
    // millisecond timestamps; its last, 312 samples after the padding went,
    // 5.5 ms before the next pass).
    std::vector<uint64_t> perPass(kPasses, 0);
    for (const auto& [timestamp, samples] : sink.Taken()) {
      const MediaTime k = (timestamp + kNanosecondsPerMillisecond) / pass;
      if (k < perPass.size()) perPass[k] += uint64_t(samples);
    }
    for (size_t k = 0; k < perPass.size(); ++k) EXPECT_EQ(perPass[k], d.samplesPerPass) << "pass " << k;
  }
}

}  // namespace
