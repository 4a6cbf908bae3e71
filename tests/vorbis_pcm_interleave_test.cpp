// The conversion of libvorbis's float planes to interleaved 16-bit PCM: the
// one-sample rule and the vector paths that must agree with it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "videoplayer/vorbis/pcm_interleave.h"

namespace {

// The 16-bit rule: x * 32767 + 0.5 in single precision, truncated, clamped.
TEST(VorbisSampleToInt16, ScalesTruncatesAndClamps) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {0.0f, 0},         {1.0f, 32767},     {-1.0f, -32766},  {0.5f, 16384},
      {-0.5f, -16383},   {2.0f, 32767},     {-2.0f, -32768},  {1e30f, 32767},
      {-1e30f, -32768},  {INFINITY, 32767}, {-INFINITY, -32768}, {NAN, 0},
      {-4.0e-5f, 0},     {-6.2e-5f, -1},    {3.0e-5f, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, VorbisSampleToInt16(c.in)) << c.in;
}

TEST(InterleaveVorbisPcm, InterleavesAndReadsOnlyThePlanesGiven) {
  const float left[] = {0.0f, 1.0f, -1.0f}, right[] = {0.5f, -0.5f, 2.0f};
  // Planes on the heap, exactly as many as given, so ASan sees any extra read.
  std::unique_ptr<const float*[]> planes(new const float*[2]{left, right});
  int16_t stereo[6], three[9], mono[3];
  InterleaveVorbisPcm(planes.get(), 2, 2, 3, stereo);
  EXPECT_EQ((std::vector<int16_t>{0, 16384, 32767, -16383, -32766, 32767}),
            std::vector<int16_t>(stereo, stereo + 6));
  InterleaveVorbisPcm(planes.get(), 2, 3, 3, three);
  EXPECT_EQ((std::vector<int16_t>{0, 16384, 0, 32767, -16383, 32767, -32766, 32767, -32766}),
            std::vector<int16_t>(three, three + 9));
  std::unique_ptr<const float*[]> one(new const float*[1]{right});
  int16_t fromOne[6];
  InterleaveVorbisPcm(one.get(), 1, 2, 3, fromOne);
  EXPECT_EQ((std::vector<int16_t>{16384, 16384, -16383, -16383, 32767, 32767}),
            std::vector<int16_t>(fromOne, fromOne + 6));
  InterleaveVorbisPcm(planes.get(), 2, 1, 3, mono);
  EXPECT_EQ((std::vector<int16_t>{0, 32767, -32766}), std::vector<int16_t>(mono, mono + 3));
}

// The vector paths (mono and stereo) against the one-sample rule, for every
// length around the vector width and values at the rounding and clamping
// edges, with a guard behind the output that must stay untouched.
TEST(InterleaveVorbisPcm, VectorPathsMatchTheSampleRuleForEveryLength) {
  const float specials[] = {1.0f, -1.0f, 0.0f, -0.0f, 1.5f, -1.5f, INFINITY, -INFINITY, NAN,
                            1e30f, -1e30f, 0.5f / 32767, -0.5f / 32767, 1.5f / 32767, -1.5f / 32767,
                            32766.5f / 32767, -32767.5f / 32767};
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  for (int samples = 0; samples <= 40; ++samples) {
    std::vector<float> left(size_t(samples) + 1), right(size_t(samples) + 1);
    for (int j = 0; j < samples; ++j) {
      left[j] = (next() % 5 == 0) ? specials[next() % 17] : (int32_t(next()) / 2147483648.0f) * 1.2f;
      right[j] = (next() % 5 == 0) ? specials[next() % 17] : (int32_t(next()) / 2147483648.0f) * 1.2f;
    }
    const float* planes[2] = {left.data(), right.data()};
    for (int channels = 1; channels <= 2; ++channels) {
      std::vector<int16_t> out(size_t(samples) * channels + 1, int16_t(0x5a5a));
      InterleaveVorbisPcm(planes, 2, channels, samples, out.data());
      for (int j = 0; j < samples; ++j) {
        for (int c = 0; c < channels; ++c) {
          ASSERT_EQ(VorbisSampleToInt16(planes[c][j]), out[size_t(j) * channels + c])
              << samples << " samples, channel " << c << ", sample " << j << " = " << planes[c][j];
        }
      }
      EXPECT_EQ(int16_t(0x5a5a), out.back()) << "written past the end";
    }
  }
}

}  // namespace
