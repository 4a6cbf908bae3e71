// Script module "waveout": chooses the wave output's device.
#include "host/audio/python_device.h"
#include "host/waveout/waveout.h"

namespace {

// Python keeps pointers into this table, so it must stay static; the null entry ends it. The text
// before "--" in the doc becomes the function's signature.
PyMethodDef kMethods[] = {
    {"open_device", HostAudioOpenDevice<waveout::OpenDevice>, METH_VARARGS,
     "open_device(device, /)\n--\n\n" "open_device('auto' | 'alsa' | 'null' | 'wav:PATH' | 'wavf:PATH') -> bool: the device wave output plays on; False when it "
     "did not open (waveOutOpen then fails)."},
    HOST_AUDIO_DEVICE_METHODS(waveout),
    {nullptr, nullptr, 0, nullptr},
};

// Size -1: the module has no per-module state, as the wave layer is one per process.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "waveout", "The host's wave output (waveOut* calls).", -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_waveout() { return PyModule_Create(&kModule); }
