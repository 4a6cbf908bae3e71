// The engine side of an embedding: the interpreter starts, the installed
// Python folder goes on sys.path, and a script plays a file with the module
// for a few engine frames. Prints the module's path and the pictures shown.
#include <Python.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: embed FILE.webm\n");
    return 2;
  }
  Py_InitializeEx(0);
  PyObject* sys_path = PySys_GetObject("path");  // borrowed
  PyObject* folder = PyUnicode_FromString(VIDEOPLAYER_PYTHONPATH);
  if (!sys_path || !folder || PyList_Insert(sys_path, 0, folder) != 0) {
    PyErr_Print();
    return 1;
  }
  Py_DECREF(folder);
  PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
  PyObject* globals = PyModule_GetDict(main_module);       // borrowed
  PyObject* path = PyUnicode_DecodeFSDefault(argv[1]);
  PyDict_SetItemString(globals, "path", path);
  Py_DECREF(path);
  const char* script =
      "import _videoplayer, videoplayer\n"
      "assert _videoplayer.__file__ == " "'" VIDEOPLAYER_MODULE "'" ", _videoplayer.__file__\n"
      "print('module', _videoplayer.__file__)\n"
      "with videoplayer.Player(path, sound=False) as player:\n"
      "    for _ in range(600):\n"
      "        videoplayer.tick()\n"
      "        if player.stats().shown >= 3:\n"
      "            break\n"
      "        __import__('time').sleep(1 / 60)\n"
      "    print('shown', player.stats().shown)\n";
  PyObject* result = PyRun_String(script, Py_file_input, globals, globals);
  if (!result) {
    PyErr_Print();
    Py_FinalizeEx();
    return 1;
  }
  Py_DECREF(result);
  return Py_FinalizeEx() < 0 ? 1 : 0;
}
