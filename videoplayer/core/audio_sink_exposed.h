// The script-visible side of an audio sink: the engine object by which
// script hands a sink to a player (`VideoPlayer(stream, audio_sink=...)`).
// A sink class derives from both this and IAudioSink; the player reaches the
// IAudioSink side through the run-time type information. Script thread only,
// like every engine object.
#pragma once

#include "runtime/kiv_host.h"

inline const Ve::IID IID_IAudioSinkExposed{"IAudioSinkExposed"};

struct IAudioSinkExposed : IRoot {
 protected:
  ~IAudioSinkExposed() = default;
};
