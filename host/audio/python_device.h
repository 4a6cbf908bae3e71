// The device calls that the ovra2 and waveout script modules share: the
// fault switch, open_device, close_device, device_played, device_mixed and device_kind.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "host/audio/output_device.h"

inline PyObject* HostAudioSetDeviceFault(PyObject*, PyObject* args) {
  const char* kind = nullptr;
  unsigned long long frames = 0;
  if (!PyArg_ParseTuple(args, "s|K", &kind, &frames)) return nullptr;
  if (std::strcmp(kind, "none") == 0) {
    hostaudio::SetDeviceFault(hostaudio::DeviceFault::None);
  } else if (std::strcmp(kind, "refuse") == 0) {
    hostaudio::SetDeviceFault(hostaudio::DeviceFault::RefuseOpen);
  } else if (std::strcmp(kind, "fail_after") == 0) {
    hostaudio::SetDeviceFault(hostaudio::DeviceFault::FailAfterFrames, frames);
  } else {
    PyErr_Format(PyExc_ValueError, "unknown device fault '%s' (none, refuse or fail_after)", kind);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// open_device(deviceName) for a layer whose OpenDevice has this shape: True when
// the device opened, False (logged) when it did not; ValueError for a text
// that names no device kind.
template <bool (*Open)(const std::string&, std::string*)>
PyObject* HostAudioOpenDevice(PyObject*, PyObject* args) {
  const char* deviceName = nullptr;
  if (!PyArg_ParseTuple(args, "s", &deviceName)) return nullptr;
  std::string s(deviceName);
  bool wav = (s.size() > 4 && s.compare(0, 4, "wav:") == 0) || (s.size() > 5 && s.compare(0, 5, "wavf:") == 0);
  if (s != "auto" && s != "alsa" && s != "null" && !wav) {
    PyErr_Format(PyExc_ValueError, "unknown device '%s' (auto, alsa, null, wav:PATH or wavf:PATH)", deviceName);
    return nullptr;
  }
  std::string error;
  bool opened;
  Py_BEGIN_ALLOW_THREADS
  opened = Open(s, &error);
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(opened);
}

template <void (*Close)()>
PyObject* HostAudioCloseDevice(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  Close();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

template <uint64_t (*Played)()>
PyObject* HostAudioDevicePlayed(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(Played());
}

template <std::string (*Kind)()>
PyObject* HostAudioDeviceKind(PyObject*, PyObject*) {
  return PyUnicode_FromString(Kind().c_str());
}

// The method entries of the shared calls but open_device, whose text says
// what each layer does when its device does not open.
#define HOST_AUDIO_DEVICE_METHODS(layer)                                                                  \
  {"close_device", HostAudioCloseDevice<layer::CloseDevice>, METH_NOARGS,                                 \
   "close_device()\n--\n\n" "Closes the output device (a WAV file is complete)."},                                                 \
      {"device_played", HostAudioDevicePlayed<layer::DevicePlayedFrames>, METH_NOARGS,                    \
       "device_played()\n--\n\n" "Frames the device has played (the index into its WAV file)."},                                    \
      {"device_mixed", HostAudioDevicePlayed<layer::DeviceMixedFramesForTesting>, METH_NOARGS,           \
       "device_mixed()\n--\n\n" "Frames the device has been given to play: what it played plus its lead, which its thread keeps filled (tests wait for it on the manual clock)."}, \
      {"device_kind", HostAudioDeviceKind<layer::DeviceKind>, METH_NOARGS,                                \
       "device_kind()\n--\n\n" "'alsa', 'null', 'wav' or '' when none is open."},                                                 \
      {"set_device_fault", HostAudioSetDeviceFault, METH_VARARGS,                                         \
       "set_device_fault(fault, frames=0, /)\n--\n\n" "set_device_fault('none' | 'refuse' | 'fail_after', frames=0): host switch for every output device."}
