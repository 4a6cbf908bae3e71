// The device fault switch as a script function, shared by the ovra2 and
// waveout script modules: set_device_fault('none' | 'refuse' | 'fail_after', frames=0).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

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
