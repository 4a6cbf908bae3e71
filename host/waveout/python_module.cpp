// Script module "waveout": chooses the wave output's device.
#include "host/audio/python_fault.h"
#include "host/waveout/waveout.h"

namespace {

PyObject* CloseDevice(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  waveout::CloseDevice();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyObject* DevicePlayed(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(waveout::DevicePlayedFrames()); }

PyObject* DeviceKind(PyObject*, PyObject*) { return PyUnicode_FromString(waveout::DeviceKind().c_str()); }

PyMethodDef kMethods[] = {
    {"open_device", HostAudioOpenDevice<waveout::OpenDevice>, METH_VARARGS,
     "open_device('auto' | 'alsa' | 'null' | 'wav:PATH' | 'wavf:PATH') -> bool: the device wave output plays on; False when it "
     "did not open (waveOutOpen then fails)."},
    {"close_device", CloseDevice, METH_NOARGS, "Closes the output device (a WAV file is complete)."},
    {"device_played", DevicePlayed, METH_NOARGS, "Frames the device has played (the index into its WAV file)."},
    {"device_kind", DeviceKind, METH_NOARGS, "'alsa', 'null', 'wav' or '' when none is open."},
    {"set_device_fault", HostAudioSetDeviceFault, METH_VARARGS,
     "set_device_fault('none' | 'refuse' | 'fail_after', frames=0): host switch for every output device."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "waveout", "The host's wave output (waveOut* calls).", -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_waveout() { return PyModule_Create(&kModule); }
