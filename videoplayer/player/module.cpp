// The module's records and its initialiser. At load the static records are
// built (the class descriptors through each class's registration, the
// exception map and the State enumeration); on import PyInit__videoplayer
// registers the classes with the engine and publishes classes, State,
// VideoPlayerError and "VellWrapper" in the new module. At interpreter exit
// the module waits for the players still being torn down and lets go of
// what it holds, before the interpreter and the process unload it.
#include <Python.h>

#include "videoplayer/controller/video_controller.h"
#include "videoplayer/player/frame_at.h"
#include "videoplayer/player/module_classes.h"
#include "videoplayer/player/script_class.h"
#include "videoplayer/player/video_player_deleter.h"

namespace {

// The registration functions of the module's classes, in class order.
Ve::ClassRegistration (*const kModuleClasses[])() = {
    Ovra2SinkRegistration,
    VideoPlayerRegistration,
    WaveOutAudioSinkRegistration,
};

PyObject* g_videoPlayerError = nullptr;  // ours; script thread only

const Ve::VarChooserList& StateMembers() {
  static const Ve::VarChooserList members = {
      {"UNINITIALIZED", UNINITIALIZED, "Player has not been properly initialized"},
      {"PARSING_METADATA", PARSING_METADATA, "Player is receiving stream meta data"},
      {"INITIAL_BUFFERING", INITIAL_BUFFERING, "Player performs initial buffering of data"},
      {"PLAYING", PLAYING, "Player is playing video"},
      {"BUFFERING", BUFFERING, "Player is buffering"},
      {"FINISHING_BUFFERING", FINISHING_BUFFERING, "Player performs after-buffering pause"},
      {"DONE", DONE, "Player has finished playing video"},
  };
  return members;
}

// Everything the module hands the engine, built at load in this order.
struct ModuleRecords {
  Ve::ExceptionMap exceptions;
  Ve::EnumerationMap enumerations;
  Ve::ClassList classes;

  ModuleRecords() {
    exceptions["VideoPlayerError"] = &VideoPlayerErrorType;
    StateMembers();
    enumerations["State"] = {2, &StateMembers};
    for (auto registration : kModuleClasses) classes.push_back(registration());
  }
};

ModuleRecords& Records() {
  static ModuleRecords records;
  return records;
}
[[maybe_unused]] const ModuleRecords& g_loadTimeRecords = Records();

// atexit, while the interpreter still runs: no teardown thread may outlive
// the module, and nothing the records hold may be left behind.
PyObject* ShutDown(PyObject*, PyObject*) {
  VideoPlayerDeleter::Shutdown();
  Py_CLEAR(g_videoPlayerError);
  Py_RETURN_NONE;
}

PyMethodDef g_shutDownMethod = {"_videoplayer_shutdown", ShutDown, METH_NOARGS, nullptr};

bool RegisterShutDown() {
  PyObject* function = PyCFunction_New(&g_shutDownMethod, nullptr);
  if (!function) return false;
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* result = atexit ? PyObject_CallMethod(atexit, "register", "O", function) : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(atexit);
  Py_DECREF(function);
  return result != nullptr;
}

PyModuleDef g_moduleDefinition = {PyModuleDef_HEAD_INIT, kModuleName, nullptr, -1, nullptr,
                                  nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyObject* VideoPlayerErrorType() {
  if (!g_videoPlayerError) {
    g_videoPlayerError =
        PyErr_NewException("_videoplayer.VideoPlayerError", VellGetExceptionVellStdRuntimeError(), nullptr);
  }
  return g_videoPlayerError;
}

// Each step's result is checked: an import that half failed must raise, not
// hand script a module without its classes.
PyMODINIT_FUNC PyInit__videoplayer() {
  ModuleRecords& records = Records();
  VeClasses->RegisterClasses(records.classes);
  PyObject* module = PyModule_Create2(&g_moduleDefinition, 1013);
  if (!module) return nullptr;
  const Ve::SignatureMap noSignatures;
  static PyMethodDef noMethods[] = {{nullptr, nullptr, 0, nullptr}};
  static PyMethodDef functions[] = {
      {"frame_at", FrameAtFunction, METH_VARARGS,
       "frame_at(stream, time, width=0, height=0) -> (width, height, bytes)\n\n"
       "The picture showing at `time` (ns) as BGRA8 rows, decoded without a player and\n"
       "without sound; scaled to width x height when both are given. Waits for the stream."},
      {nullptr, nullptr, 0, nullptr}};
  if (VellRegisterToModule(module, records.classes, functions, records.enumerations, noMethods, {},
                           noSignatures) < 0 ||
      VellRegisterObjectsToModule(module, {}) < 0 ||
      !VideoPlayerErrorType() || VellRegisterExceptionsToModule(module, records.exceptions) < 0 ||
      PyModule_AddObjectRef(module, "VellWrapper", reinterpret_cast<PyObject*>(VePyTypePtr)) < 0 ||
      !RegisterShutDown()) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
