// The components' view of the engine core: the pipeline (videoplayer/core
// to videoplayer/sinks) takes every engine service through this header and
// names no engine header itself. Two layers name the host's headers
// directly, because they are where the module meets that part of the host:
// the script layer (videoplayer/player/, binding/) the engine's object model,
// records, binding services and textures, and the wave sink the wave output
// it plays through (host/waveout/waveout.h).
#pragma once

#include "vell/clock.h"
#include "vell/events.h"
#include "vell/log.h"
#include "vell/memory.h"
#include "vell/object_model.h"
#include "vell/profiler.h"
#include "vell/registry.h"
#include "vell/statistics.h"
#include "vell/stream.h"

// The flags every profiler zone of the module is opened with: the engine's
// flag for a zone of work on a tasklet (a worker thread's body, one picture,
// one packet), which its profiler draws on the thread's own track.
constexpr int kKivTaskletZone = 2;
