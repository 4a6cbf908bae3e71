// The module's engine statistics. The entries are static objects registered
// with the engine when the library is loaded; any thread may Add to them.
// They live in the controller's library because the controller feeds them;
// video_controller.cpp refers to them, so a program that links the
// controller always carries (and registers) all three.
#pragma once

#include "runtime/kiv_host.h"

// "VideoPlayer/initialBuffering": whole milliseconds spent in initial
// buffering, at the start and after every seek.
extern KivStaticStatisticsEntry g_initialBufferingStatistic;
// "VideoPlayer/buffering": whole milliseconds spent rebuffering during
// playback; the follow-up pause is not counted.
extern KivStaticStatisticsEntry g_bufferingStatistic;
// "VideoPlayer/destructorTime": microseconds spent destroying controllers,
// fed by a statistics stopwatch around the whole teardown.
extern KivStaticStatisticsEntry g_destructorTimeStatistic;
