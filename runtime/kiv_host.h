// The module's view of the engine core: everything the module takes from the
// host comes in through this header, so the module never names the host's
// own headers.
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
