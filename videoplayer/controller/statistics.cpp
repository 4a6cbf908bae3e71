#include "videoplayer/controller/statistics.h"

// The two buffering entries are fed plain millisecond counts, so they are
// sums; the destructor time comes from a stopwatch, which adds microseconds.
KivStaticStatisticsEntry g_initialBufferingStatistic("VideoPlayer/initialBuffering", false,
                                                     KivStatisticsType_Count,
                                                     "total initial buffering time in MS");
KivStaticStatisticsEntry g_bufferingStatistic("VideoPlayer/buffering", false, KivStatisticsType_Count,
                                              "total during-playback buffering time in MS");
KivStaticStatisticsEntry g_destructorTimeStatistic("VideoPlayer/destructorTime", false,
                                                   KivStatisticsType_Time,
                                                   "time to destroy a controller");
