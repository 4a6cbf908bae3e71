// PictureChoice on a picture queue the test fills: which picture is left in
// front for a clock reading, what it counts, and what a seek forgets.
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller_test_support.h"
#include "tests/doubles/double_decoders.h"
#include "videoplayer/controller/picture_choice.h"

namespace {

using namespace controllertest;
using doubles::DoubleOutput;

class PictureChoiceTest : public VideoControllerTest {};

MediaTime Front(PictureQueue& pictures) {
  MediaTime front = ~MediaTime(0);
  pictures.PeekTimestamp(0, &front);
  return front;
}

constexpr MediaTime kNone = ~MediaTime(0);

// One engine frame after another on the same queue: the clock's reading,
// then the front and the counts since the start.
struct Tick {
  MediaTime now;
  MediaTime front;
  uint64_t shown, dropped, late;
};
struct ChoiceCase {
  const char* name;
  std::vector<MediaTime> pictures;
  bool stopped;  // the decoder has delivered its last picture
  std::vector<Tick> ticks;
};

TEST_F(PictureChoiceTest, Choose_LeavesTheDuePictureInFrontAndCountsEachOnce) {
  const MediaTime us = kNanosecondsPerMillisecond / 1000;
  const ChoiceCase cases[] = {
      {"the newest due picture", {0, Ms(40), Ms(80)}, false, {{Ms(50), Ms(40), 1, 1, 0}}},
      {"none due: the next one", {Ms(40), Ms(80)}, false, {{Ms(30), Ms(40), 1, 0, 0}}},
      {"stopped: a due front never shown stays", {0, Ms(40), Ms(80)}, true,
       {{Ms(50), Ms(40), 1, 1, 0}}},
      {"the last picture is shown once, then goes", {Ms(80)}, true,
       {{Ms(100), Ms(80), 1, 0, 0}, {Ms(100), kNone, 1, 0, 0}}},
      {"open: the last picture stays", {Ms(80)}, false,
       {{Ms(100), Ms(80), 1, 0, 0}, {Ms(500), Ms(80), 1, 0, 0}}},
      {"never shown: gives way only past the millisecond rounding", {0, Ms(16)}, false,
       {{Ms(16) + 500 * us, 0, 1, 0, 0}}},
      {"never shown, due by the rounding: gives way", {0, Ms(16)}, false,
       {{Ms(17), Ms(16), 1, 1, 0}}},
      {"shown: gives way as soon as the next is due", {0, Ms(16)}, false,
       {{0, 0, 1, 0, 0}, {Ms(16) + 500 * us, Ms(16), 2, 0, 0}}},
      {"late: first in front more than 100 ms after its time", {0, Ms(40), Ms(80)}, false,
       {{Ms(181), Ms(80), 1, 2, 1}}},
      {"nothing queued", {}, false, {{Ms(100), kNone, 0, 0, 0}}},
  };
  for (const ChoiceCase& k : cases) {
    SCOPED_TRACE(k.name);
    DoubleOutput<VideoFrame> output(8);
    PictureQueue& pictures = output.Queue();
    output.PushAll(k.pictures);
    if (k.stopped) pictures.Stop();
    PictureChoice choice;
    for (const Tick& t : k.ticks) {
      SCOPED_TRACE(t.now);
      choice.Choose(pictures, t.now, nullptr);
      EXPECT_EQ(t.front, Front(pictures));
      EXPECT_EQ(t.shown, choice.GetCounts().shown);
      EXPECT_EQ(t.dropped, choice.GetCounts().droppedByController);
      EXPECT_EQ(t.late, choice.GetCounts().shownLate);
    }
    EXPECT_FALSE(choice.GetCounts().soundGapMeasured) << "no sound to measure against";
  }
}

// After a seek the picture in front is one of the new position's, even when
// its timestamp is the one shown before (a seek back to the same picture).
TEST_F(PictureChoiceTest, Restart_ForgetsThePictureShownAndTheEndPicture) {
  DoubleOutput<VideoFrame> output(8);
  PictureQueue& pictures = output.Queue();
  output.PushAll({0, Ms(16)});
  PictureChoice choice;
  choice.Choose(pictures, 0, nullptr);
  choice.ShowEndPicture();
  EXPECT_TRUE(choice.ShowsEndPicture());
  choice.Restart();
  EXPECT_FALSE(choice.ShowsEndPicture());
  pictures.Flush();
  output.PushAll({0, Ms(16)});
  choice.Choose(pictures, Ms(16) + kNanosecondsPerMillisecond / 2, nullptr);
  EXPECT_EQ(0u, Front(pictures)) << "never shown from this position: held by the rounding";
  EXPECT_EQ(2u, choice.GetCounts().shown) << "shown again at the new position";
}

TEST_F(PictureChoiceTest, Choose_MeasuresANewFrontAgainstTheSound) {
  doubles::DoubleSink sink;  // reports no played counter: the clock is the sound
  DoubleOutput<VideoFrame> output(8);
  PictureQueue& pictures = output.Queue();
  output.PushAll({Ms(40), Ms(80)});
  PictureChoice choice;
  const SoundSource sound{&sink, nullptr, nullptr};
  choice.Choose(pictures, Ms(45), &sound);
  EXPECT_TRUE(choice.GetCounts().soundGapMeasured);
  EXPECT_EQ(Ms(5), choice.GetCounts().largestSoundGap);
  EXPECT_FALSE(choice.GetCounts().soundOffsetMeasured);
  choice.Choose(pictures, Ms(70), &sound);
  EXPECT_EQ(Ms(5), choice.GetCounts().largestSoundGap) << "the same front is measured once";
  choice.Choose(pictures, Ms(95), nullptr);  // 80 comes up 15 ms late
  EXPECT_EQ(Ms(5), choice.GetCounts().largestSoundGap) << "not measured without sound";
}

}  // namespace
