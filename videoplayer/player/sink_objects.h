// The two sinks as script classes of `_videoplayer`: engine objects (the
// object-model templates of binding/ add reference counting and weak
// references) whose IAudioSinkExposed side script hands to a player, and
// whose IAudioSink side the player's controller drives. The sinks'
// behaviour is in Ovra2Sink and WaveOutAudioSink; these add the records.
//
// Script thread only, like every engine object.
#pragma once

#include "videoplayer/core/audio_sink_exposed.h"
#include "videoplayer/sinks/ovra2_sink.h"
#include "videoplayer/sinks/waveout_sink.h"
#include "vell/records.h"

// Script class "Ovra2Sink": __init__(audio_function, audio_position_function,
// channel) and the attribute `volume`.
class Ovra2SinkObject : public IAudioSinkExposed, public Ovra2Sink {
 public:
  static const Ve::ClassDescriptor& Descriptor();
  const Ve::ClassDescriptor* GetClassDescriptor() override { return &Descriptor(); }
};

// Script class "WaveOutAudioSink": no methods, no attributes.
class WaveOutAudioSinkObject : public IAudioSinkExposed, public WaveOutAudioSink {
 public:
  static const Ve::ClassDescriptor& Descriptor();
  const Ve::ClassDescriptor* GetClassDescriptor() override { return &Descriptor(); }
};
