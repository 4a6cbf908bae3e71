/*
 * Describes the two audio sinks to the engine and converts script's arguments for the one that has
 * an __init__. Each Descriptor() builds its class's records on the first call and returns the same
 * descriptor afterwards; the registration functions at the end reach it through
 * ScriptClassRegistration. Ovra2Init unwraps self, converts three integers and passes them to the
 * sink, turning a refusal into a Python exception.
 */
#include "videoplayer/player/sink_objects.h"

#include <Python.h>

#include <type_traits>

#include "videoplayer/player/module_classes.h"
#include "videoplayer/player/script_class.h"

namespace {

constexpr std::false_type kChecked{};

constexpr char kOvra2InitDoc[] =
    "Creates an audio sink for ovra2.\n"
    ":param audio_function: The magic thing you get from ovra2.GetDirectSoundPtr()\n"
    ":param audio_position_function: The magic thing you get from ovra2.GetStreamPositionPtr()\n"
    ":param channel: Audio channel index";

// Converts every argument before the sink hears of the call, so one that
// raises changes nothing.
PyObject* Ovra2Init(PyObject* self, PyObject* args) {
  Ovra2SinkObject* sink = ScriptSelf<Ovra2SinkObject>(self);
  // The count must be checked before the tuple is read, because PyTuple_GET_ITEM does no bounds
  // check.
  if (!sink || !VellCheckArgumentCount(args, 3, 0)) return nullptr;
  int64_t audioFunction = 0;
  int64_t positionFunction = 0;
  int32_t channel = 0;
  if (!VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 0), &audioFunction, 0, kChecked)) return nullptr;
  if (!VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 1), &positionFunction, 1, kChecked)) return nullptr;
  if (!VellExtractArgumentImpl(PyTuple_GET_ITEM(args, 2), &channel, 2, kChecked)) return nullptr;
  // An empty string means the sink accepted the values; any other text becomes the message of the
  // ValueError raised below.
  std::string refused = sink->Initialize(audioFunction, positionFunction, channel);
  if (!refused.empty()) {
    PyErr_SetString(VellGetExceptionVellStdValueError(), refused.c_str());
    return nullptr;
  }
  return ScriptNone();
}

}  // namespace

const Ve::ClassDescriptor& Ovra2SinkObject::Descriptor() {
  // Static because the descriptor points into it for as long as it is used. The one-time
  // initialisation of the static below also keeps BuildScriptClass from appending to these lists
  // twice.
  static ScriptClassRecords records;
  static const Ve::ClassDescriptor& descriptor = BuildScriptClass(
      records, "Ovra2Sink", {"IRoot", "Ovra2Sink", "IRoot", "IAudioSinkExposed", "Ovra2Sink"},
      {{"__init__", Ovra2Init, kOvra2InitDoc, ScriptSignature("None", {"long", "long", "int"}, 0)}},
      {Ve::MemberDescriptor{"volume", Ve::kMemberFloat, VELL_FIELD_POSITION(Ovra2SinkObject, m_volume),
                            sizeof(float), nullptr, "Audio volume (from 0 to 1; not clamped: above 1 amplifies, "
                            "and the mix is clipped at full scale)", Ve::kAccessReadWrite, 0,
                            nullptr, nullptr}},
      NewScriptInstance<Ovra2SinkObject>);
  return descriptor;
}

// With no methods or members given, both tables hold just their terminating entry.
const Ve::ClassDescriptor& WaveOutAudioSinkObject::Descriptor() {
  static ScriptClassRecords records;
  static const Ve::ClassDescriptor& descriptor = BuildScriptClass(
      records, "WaveOutAudioSink", {"IRoot", "WaveOutAudioSink", "IRoot", "IAudioSinkExposed", "WaveOutAudioSink"},
      {}, {}, NewScriptInstance<WaveOutAudioSinkObject>);
  return descriptor;
}

Ve::ClassRegistration Ovra2SinkRegistration() { return ScriptClassRegistration<Ovra2SinkObject>(); }
Ve::ClassRegistration WaveOutAudioSinkRegistration() { return ScriptClassRegistration<WaveOutAudioSinkObject>(); }
