// The time-stretch stage on its own: pitch and length kept at other rates,
// bit-exact at 1, and its map from output played to media time, across
// rate changes, against beeps whose media times are known.
#include "videoplayer/sinks/time_stretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChunk = 1024;  // frames per Process, a decoded frame's size

// Stereo, `seconds` long: a 440 Hz tone, or with `beeps` a 1 kHz beep of
// 100 ms at every half second and silence between.
std::vector<float> Signal(double seconds, bool beeps) {
  std::vector<float> v(size_t(seconds * kRate) * 2);
  for (size_t i = 0; i < v.size() / 2; ++i) {
    double t = double(i) / kRate;
    float s = 0.5f * float(std::sin(2 * M_PI * (beeps ? 1000.0 : 440.0) * t));
    if (beeps && std::fmod(t, 0.5) >= 0.1) s = 0;
    v[2 * i] = v[2 * i + 1] = s;
  }
  return v;
}

struct Stretched {
  std::vector<float> out;          // stereo output
};

// Plays `in` through the stretch in chunks; `rateAt(frame)` gives the rate
// to set before the chunk at that input frame. The map is read for every
// 64th output frame as the output is given out, as a sink would.
template <typename RateAt>
Stretched Stretch(TimeStretch& stretch, const std::vector<float>& in, RateAt rateAt, bool drain = true) {
  Stretched run;
  stretch.Configure(kRate, 2);
  const size_t frames = in.size() / 2;
  for (size_t at = 0; at < frames; at += kChunk) {
    stretch.SetRate(rateAt(at));
    uint32_t n = uint32_t(std::min<size_t>(kChunk, frames - at)), got = 0;
    const float* out = &in[2 * at];
    if (stretch.Active()) {
      out = stretch.Process(out, n, &got);
    } else {
      stretch.Bypass(n);
      got = n;
    }
    run.out.insert(run.out.end(), out, out + 2 * got);
  }
  uint32_t got = 0;
  if (drain) {
    if (const float* tail = stretch.Drain(&got)) run.out.insert(run.out.end(), tail, tail + 2 * got);
  }
  return run;
}

// Frequency of the left channel by its rising zero crossings over the
// middle 60 %.
double Frequency(const std::vector<float>& stereo) {
  size_t n = stereo.size() / 2, a = n / 5, b = n * 4 / 5;
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = a; i + 1 < b; ++i) {
    float x0 = stereo[2 * i], x1 = stereo[2 * i + 2];
    if (x0 < 0 && x1 >= 0) {
      double t = double(i) + double(-x0 / (x1 - x0));
      if (first < 0) first = t;
      last = t;
      crossings++;
    }
  }
  return (crossings - 1) / ((last - first) / kRate);
}

// Output frames where a beep starts (after 80 ms of silence: a stretch at
// a slow rate repeats pieces of a beep with short gaps between).
std::vector<size_t> Onsets(const std::vector<float>& stereo) {
  std::vector<size_t> onsets;
  size_t quiet = 0;
  for (size_t i = 0; i < stereo.size() / 2; ++i) {
    if (std::fabs(stereo[2 * i]) > 0.05f) {
      if (quiet >= kRate * 8 / 100) onsets.push_back(i);
      quiet = 0;
    } else {
      quiet++;
    }
  }
  return onsets;
}

MediaTime OutputTime(size_t frame) { return MediaTime(frame) * kNanosecondsPerSecond / kRate; }

class TimeStretchRates : public ::testing::TestWithParam<double> {};

TEST_P(TimeStretchRates, Tone_KeepsItsPitchAndTakesLengthOverRate) {
  const double rate = GetParam();
  TimeStretch stretch;
  const std::vector<float> in = Signal(4.0, false);
  Stretched run = Stretch(stretch, in, [&](size_t) { return rate; });
  EXPECT_NEAR(440.0, Frequency(run.out), 440.0 * 0.01);
  const double seconds = double(run.out.size() / 2) / kRate;
  EXPECT_NEAR(4.0 / rate, seconds, 4.0 / rate * 0.01);
}

// The stretch copies pieces of a few tens of milliseconds at normal speed
// and skips or steps back between them, so a sound strays from a straight
// line by up to half a step; the map keeps the middle of the steps. The
// pieces shorten with the rate above 1, so that the step stays within the
// same bound at 4 as at 2 (30 ms pieces stray 30 ms at 4).
constexpr double kTolerance = 0.020;

// The map reads the beep's own media time at the output frame where each
// beep is heard; the reading ends up on the nearest half second, so an
// error must stay below a quarter second to be seen as one.
void ExpectBeepsOnTheirMediaTimes(TimeStretch& stretch, const Stretched& run, double tolerance, size_t atLeast) {
  std::vector<size_t> onsets = Onsets(run.out);
  ASSERT_GE(onsets.size(), atLeast);
  for (size_t k = 1; k < onsets.size(); ++k) {
    const double media = double(stretch.MediaAt(OutputTime(onsets[k]))) / 1e9;
    const double beep = std::round(media * 2) / 2;
    EXPECT_NEAR(beep, media, tolerance) << "beep " << k << " at output frame " << onsets[k];
  }
}

TEST_P(TimeStretchRates, Map_PutsEachHeardBeepAtItsMediaTime) {
  const double rate = GetParam();
  TimeStretch stretch;
  Stretched run = Stretch(stretch, Signal(6.0, true), [&](size_t) { return rate; });
  ExpectBeepsOnTheirMediaTimes(stretch, run, kTolerance, 10);
}

INSTANTIATE_TEST_SUITE_P(Rates, TimeStretchRates, ::testing::Values(0.5, 2.0, 0.25, 4.0, 1.5, 3.0));

// Changes while playing, back to 1 included: the map is piecewise and each
// piece starts where the last one ended. The first beeps after a change
// from 1 stray further (the stretcher starts empty), within the 40 ms that
// pictures may be from the sound.
TEST(TimeStretch, RateChanges_MapFollowsEveryPiece) {
  TimeStretch stretch;
  const double rates[] = {1.0, 2.0, 0.5, 1.0, 4.0, 1.0};
  Stretched run = Stretch(stretch, Signal(12.0, true), [&](size_t frame) { return rates[frame / (2 * kRate)]; });
  ExpectBeepsOnTheirMediaTimes(stretch, run, 0.040, 20);
  EXPECT_NEAR(12.0, double(stretch.MediaAt(OutputTime(run.out.size() / 2))) / 1e9, 0.030);
}

// At 1 from the base the samples are not touched and the map is the
// identity; a Reset (a seek's start marker) brings that back after a stretch.
TEST(TimeStretch, RateOne_PassesTheSamplesThroughAndMapsOneToOne) {
  TimeStretch stretch;
  stretch.Configure(kRate, 2);
  const std::vector<float> in = Signal(0.1, false);
  EXPECT_FALSE(stretch.Active());
  EXPECT_EQ(1234567u, stretch.MediaAt(1234567u));
  stretch.SetRate(2.0);
  uint32_t frames = 0;
  for (int i = 0; i < 4; ++i) stretch.Process(in.data(), kChunk, &frames);
  EXPECT_NE(1234567u, stretch.MediaAt(1234567u));
  stretch.SetRate(1.0);
  EXPECT_TRUE(stretch.Active()) << "the map still holds the stretched piece";
  stretch.Reset();
  EXPECT_FALSE(stretch.Active());
  EXPECT_EQ(1234567u, stretch.MediaAt(1234567u));
  EXPECT_EQ(in.data(), stretch.Process(in.data(), kChunk, &frames));
  EXPECT_EQ(kChunk, frames);
}

// Back at 1 the stretcher's held sound is dropped and the map jumps past
// it. A sink reads the frame where the new piece starts in whole
// microseconds, a fraction of a frame short of it: that reading is on the
// new piece, not the stretched one's line, which is the held sound behind.
TEST(TimeStretch, BackAtOne_TheFrameWhereThePieceStartsReadsTheInputTaken) {
  constexpr uint32_t kRate44 = 44100;  // a frame is no whole number of microseconds
  auto at44 = [](uint64_t frames) { return MediaTime(frames) * kNanosecondsPerSecond / kRate44; };
  TimeStretch stretch;
  stretch.Configure(kRate44, 2);
  const std::vector<float> in = Signal(1.0, false);
  stretch.SetRate(2.0);
  uint64_t output = 0;
  uint32_t got = 0;
  // Until the output is no whole number of microseconds long.
  size_t chunks = 0;
  while (chunks < 10 || output % 441 == 0) {
    ASSERT_LT(chunks, 40u);
    stretch.Process(&in[2 * chunks++ * kChunk], kChunk, &got);
    output += got;
  }
  stretch.SetRate(1.0);
  stretch.Process(&in[2 * chunks * kChunk], kChunk, &got);
  const MediaTime atPiece = at44(output) / 1000 * 1000;
  EXPECT_NEAR(double(stretch.MediaAt(atPiece)), double(at44(chunks * kChunk)), 1e6);
}

TEST(TimeStretch, SetRate_ClampsToTheRange) {
  TimeStretch stretch;
  stretch.SetRate(0.1);
  EXPECT_EQ(TimeStretch::kMinRate, stretch.GetRate());
  stretch.SetRate(9.0);
  EXPECT_EQ(TimeStretch::kMaxRate, stretch.GetRate());
}

}  // namespace
