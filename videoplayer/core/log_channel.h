// The module's one log channel on the engine log. Every component writes its
// messages here with KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0, "%s", text).
#pragma once

#include "runtime/kiv_host.h"

inline const KivLogChannel_t kVideoPlayerLogChannel = {1, "_videoplayer", "Main", 0, 0};
