// Engine statistics of what became of each decoded picture, summed over
// every player in the process. They sit beside the controller's three
// buffering entries and are fed from three threads: the video decode thread
// (pictures it dropped before handing them on), the convert thread
// (pictures it dropped before converting them) and the script thread
// (pictures the controller passed over, shown, and shown late). Any thread
// may Add; the entries are static objects registered when the library is
// loaded. They live in core because both the decoder and the controller feed
// them; whichever links the one links all five.
#pragma once

#include "runtime/kiv_host.h"
#include "videoplayer/core/media_time.h"

// "VideoPlayer/picturesShown": pictures that reached the front of the
// picture queue at the end of an Update, i.e. were on screen for at least
// one engine frame.
extern KivStaticStatisticsEntry g_picturesShownStatistic;
// "VideoPlayer/picturesDroppedByDecoder": late pictures the decode thread
// did not hand on (never copied, never converted).
extern KivStaticStatisticsEntry g_picturesDroppedByDecoderStatistic;
// "VideoPlayer/picturesDroppedByConverter": late pictures the convert thread
// skipped because a newer one was already waiting.
extern KivStaticStatisticsEntry g_picturesDroppedByConverterStatistic;
// "VideoPlayer/picturesDroppedByController": converted pictures the
// controller popped before any engine frame showed them.
extern KivStaticStatisticsEntry g_picturesDroppedByControllerStatistic;
// "VideoPlayer/picturesShownLate": shown pictures that first reached the
// screen more than kShownLateNs after their time.
extern KivStaticStatisticsEntry g_picturesShownLateStatistic;

// A picture shown later than this after its time counts as shown late: six
// engine frames, well past the 16 ms a due picture waits for the next Update,
// and about where a viewer starts to see the picture trail its sound.
constexpr MediaTime kShownLateNs = 100 * kNanosecondsPerMillisecond;
