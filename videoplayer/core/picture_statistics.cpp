/*
 * Defines the five count statistics as namespace-scope objects, each with its engine name and
 * description. Each stage that can drop a picture has its own entry, so a loss can be traced to
 * the stage that caused it.
 */
#include "videoplayer/core/picture_statistics.h"

KivStaticStatisticsEntry g_picturesShownStatistic("VideoPlayer/picturesShown", false,
                                                  KivStatisticsType_Count,
                                                  "pictures shown for at least one frame");
KivStaticStatisticsEntry g_picturesDroppedByDecoderStatistic(
    "VideoPlayer/picturesDroppedByDecoder", false, KivStatisticsType_Count,
    "late pictures dropped by the decode thread before the copy and conversion");
KivStaticStatisticsEntry g_picturesDroppedByConverterStatistic(
    "VideoPlayer/picturesDroppedByConverter", false, KivStatisticsType_Count,
    "late pictures dropped by the convert thread before conversion");
KivStaticStatisticsEntry g_picturesDroppedByControllerStatistic(
    "VideoPlayer/picturesDroppedByController", false, KivStatisticsType_Count,
    "converted pictures passed over before any frame showed them");
// The 100 ms in this text is typed by hand; keep it equal to kShownLateNs, 100 * 1000000 ns.
KivStaticStatisticsEntry g_picturesShownLateStatistic("VideoPlayer/picturesShownLate", false,
                                                      KivStatisticsType_Count,
                                                      "pictures first shown more than 100 ms late");
