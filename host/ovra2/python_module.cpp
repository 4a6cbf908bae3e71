// Script module "ovra2": the engine audio module's script side.
#include "host/audio/python_device.h"
#include "host/ovra2/ovra2.h"

namespace {

// Hands script the engine mixer's two raw entry points as plain integers, and lets it choose the
// output device and read positions. The integers are function addresses, so another native module
// can call the mixer directly, without going through Python for each block of samples.
PyObject* GetDirectSoundPtr(PyObject*, PyObject*) {
  return PyLong_FromVoidPtr(reinterpret_cast<void*>(ovra2::GetDirectSoundPtr()));
}

PyObject* GetStreamPositionPtr(PyObject*, PyObject*) {
  return PyLong_FromVoidPtr(reinterpret_cast<void*>(ovra2::GetStreamPositionPtr()));
}

// The count comes back as a Python integer, which does not wrap by itself, so a difference between
// two readings must be taken modulo 2^32: from 0xFFFFFFF0 to 0x10 is 32 floats.
PyObject* Position(PyObject*, PyObject* args) {
  int channel = 0;
  if (!PyArg_ParseTuple(args, "i", &channel)) return nullptr;
  return PyLong_FromUnsignedLong(ovra2::GetStreamPositionPtr()(channel));
}

PyMethodDef kMethods[] = {
    {"GetDirectSoundPtr", GetDirectSoundPtr, METH_NOARGS, "GetDirectSoundPtr()\n--\n\n" "The engine audio function, as an integer."},
    {"GetStreamPositionPtr", GetStreamPositionPtr, METH_NOARGS, "GetStreamPositionPtr()\n--\n\n" "The engine position function, as an integer."},
    {"open_device", HostAudioOpenDevice<ovra2::OpenDevice>, METH_VARARGS,
     "open_device(device, /)\n--\n\n" "open_device('auto' | 'alsa' | 'null' | 'wav:PATH' | 'wavf:PATH') -> bool: plays the mixer on that device; False when it "
     "did not open and a real-time clock plays instead."},
    {"position", Position, METH_VARARGS, "position(channel, /)\n--\n\n" "position(channel) -> floats the device has played, wrapping at 32 bits."},
    HOST_AUDIO_DEVICE_METHODS(ovra2),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "ovra2", "The engine audio module (a mixer on one output device).",
                       -1, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_ovra2() {
  PyObject* module = PyModule_Create(&kModule);
  // A null module skips this and is returned as it is, with Python's error set.
  if (module) PyModule_AddIntConstant(module, "CHANNEL_COUNT", ovra2::kChannelCount);
  return module;
}
