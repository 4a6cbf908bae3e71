// The engine's Python binding services. A module describes each script class
// with the static records of vell/records.h; these services turn them into
// Python types, make instances from class calls, read and write attributes,
// and map engine objects to Python objects and back.
//
// Everything here is called on the thread that holds the interpreter lock.
// Library: libvellpy.so (links libvell.so; resolves Python from the
// interpreter that loads the extension module).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "vell/object_model.h"
#include "vell/records.h"

// --- Types and instances -----------------------------------------------------

// The type every engine object's Python type derives from ("VellWrapper").
// Ready once any module has registered with VellRegisterToModule.
extern PyTypeObject* const VePyTypePtr;

// Prepares a class's static type object (reference count 1, type PyType_Type,
// all else zero): name "module.Class" from the class id, docstring, the
// wrapper base and `newFunction`. Methods and attributes are attached, and
// the type made ready, when the class is registered to a module.
void VellInitializePyType(PyTypeObject* type, const Ve::Clsid& clsid, const char* doc,
                          const Ve::InterfaceEntry* interfaces, newfunc newFunction);

// A class call: the registered create function makes the instance, then the
// class's "__init__" method entry runs with the positional tuple. Keyword
// arguments raise TypeError; refused storage raises MemoryError.
PyObject* VellCreateInstanceFromPython(const Ve::Clsid& clsid, PyObject* args, PyObject* kwargs);

// A new reference to the Python object of `object` (None for null). While
// Python holds it, the same engine object always gives the same Python object.
PyObject* VellWrapObjectForPython(IRoot* object);
// The engine object of a Python object (borrowed), or null (no error set)
// when it is not an engine object.
IRoot* VellUnwrapObjectFromPython(PyObject* object);

// --- Arguments ---------------------------------------------------------------

// Converts argument `index` of a call. False with TypeError (not an integer)
// or OverflowError (out of range) set. The tag selects the checked overloads.
bool VellExtractArgumentImpl(PyObject* object, int32_t* value, int index, std::false_type);
bool VellExtractArgumentImpl(PyObject* object, uint32_t* value, int index, std::false_type);
bool VellExtractArgumentImpl(PyObject* object, int64_t* value, int index, std::false_type);
bool VellExtractArgumentImpl(PyObject* object, uint64_t* value, int index, std::false_type);
bool VellExtractArgumentImpl(PyObject* object, bool* value, int index, std::false_type);

// The usual argument count check of a method function of N arguments of
// which O are optional: false with TypeError set, texts
//   "Function expects 1 argument." / "Function expects %i arguments."      (too few: N)
//   "Function expects 1 argument (%d optional)." /
//   "Function expects %i arguments (%d optional)."                         (too many: N-O, O)
bool VellCheckArgumentCount(PyObject* args, int count, int optional);

// The name of an interface as type errors print it: "struct IQuaTextureRes".
std::string VellInterfaceTypeName(const std::type_info& type);

// An engine-object argument with interface I: the object's I side, or null
// for None. False with TypeError "Could not match argument %i to expected
// type: struct I." for anything else.
template <class I>
bool VellExtractInterface(PyObject* object, I** value, int index) {
  *value = nullptr;
  if (object == Py_None) return true;
  IRoot* root = VellUnwrapObjectFromPython(object);
  if (root) *value = dynamic_cast<I*>(root);
  if (*value) return true;
  PyErr_Format(PyExc_TypeError, "Could not match argument %i to expected type: %s.", index,
               VellInterfaceTypeName(typeid(I)).c_str());
  return false;
}

// --- Script callbacks ---------------------------------------------------------

// How a callback call went.
struct VellScriptCallbackStatus {
  enum : int32_t { kCalled = 0, kNotSet = 1, kRaised = 2 };
  explicit VellScriptCallbackStatus(int32_t v) : value(v) {}
  int32_t value;
};

// A script callable held by an engine object (member type 33). The object
// owns one reference to the callable; destroy it with the interpreter lock
// held. The engine's wrapper lets Python's cycle collector see the callable
// while the wrapper holds the object's only reference, so a callback that
// refers back to its object does not keep both alive.
struct VellScriptCallback {
  PyObject* m_callable = nullptr;  // first field: the engine reads it by position

  VellScriptCallback() = default;
  ~VellScriptCallback() { Py_XDECREF(m_callable); }
  VellScriptCallback(const VellScriptCallback&) = delete;
  VellScriptCallback& operator=(const VellScriptCallback&) = delete;

  bool IsValid() const { return m_callable != nullptr; }
  // Takes a new reference to `callable` (null clears).
  void Set(PyObject* callable) {
    Py_XINCREF(callable);
    Py_XSETREF(m_callable, callable);
  }
  // Calls with the given arguments (borrowed; none may be null). A callable
  // that raises has its error cleared.
  template <class... Objects>
  VellScriptCallbackStatus Call(Objects*... arguments) {
    if (!m_callable) return VellScriptCallbackStatus(VellScriptCallbackStatus::kNotSet);
    PyObject* callable = m_callable;
    Py_INCREF(callable);  // the call may replace the callback
    PyObject* result = PyObject_CallFunctionObjArgs(callable, static_cast<PyObject*>(arguments)...,
                                                    static_cast<PyObject*>(nullptr));
    Py_DECREF(callable);
    if (!result) {
      PyErr_Clear();
      return VellScriptCallbackStatus(VellScriptCallbackStatus::kRaised);
    }
    Py_DECREF(result);
    return VellScriptCallbackStatus(VellScriptCallbackStatus::kCalled);
  }
};

// --- Exceptions -------------------------------------------------------------

// Python's built-in exception types (borrowed references).
PyObject* VellGetExceptionVellStdIndexError();
PyObject* VellGetExceptionVellStdKeyError();
PyObject* VellGetExceptionVellStdAssertionError();
PyObject* VellGetExceptionVellStdAttributeError();
PyObject* VellGetExceptionVellStdEofError();
PyObject* VellGetExceptionVellStdIOError();
PyObject* VellGetExceptionVellStdMemoryError();
PyObject* VellGetExceptionVellStdOSError();
PyObject* VellGetExceptionVellStdOverflowError();
PyObject* VellGetExceptionVellStdRuntimeError();
PyObject* VellGetExceptionVellStdTypeError();
PyObject* VellGetExceptionVellStdValueError();

namespace Ve {

// The standard script exception a CallResult raises, by kind.
enum ErrorKind : int32_t {
  kNoError = 0,
  kIndexError = 1,
  kKeyError = 2,
  kAssertionError = 3,
  kAttributeError = 4,
  kEofError = 5,
  kIOError = 6,
  kMemoryError = 7,
  kOSError = 8,
  kOverflowError = 9,
  kRuntimeError = 10,
  kTypeError = 11,
  kValueError = 12,  // and any kind not named here
};

// The result of an operation that reports script exceptions of several kinds.
struct CallResult {
  int32_t errorKind = kNoError;  // an ErrorKind
  std::string message;
};

}  // namespace Ve

// The standard exception of an error kind (see Ve::CallResult).
PyObject* VellStdExceptionForKind(int32_t errorKind);
// Null with the CallResult's exception set, or a new None for success.
PyObject* VellCallResultToPython(const Ve::CallResult& result);

// --- Module registration ----------------------------------------------------

using VellMethodInterfacePairs = std::vector<std::pair<PyMethodDef*, const Ve::IID*>>;

// Makes each class's type ready (methods, attributes, wrapper base) and adds
// it to the module under its class name; adds each enumeration as an
// enum.IntEnum whose members carry their descriptions as docs; adds the
// module functions. The classes must have been given to
// VeClasses->RegisterClasses. 0, or -1 with a Python error set.
int VellRegisterToModule(PyObject* module, const Ve::ClassList& classes,
                         PyMethodDef* moduleFunctions, const Ve::EnumerationMap& enumerations,
                         PyMethodDef* moreMethods, const VellMethodInterfacePairs& methodInterfaces,
                         const Ve::SignatureMap& functionSignatures);
// Adds engine objects to the module under names (each gets a wrapper).
int VellRegisterObjectsToModule(PyObject* module,
                                const std::vector<std::pair<const char*, IRoot*>>& objects);
// Adds each exception type under its name.
int VellRegisterExceptionsToModule(PyObject* module, const Ve::ExceptionMap& exceptions);

namespace vell {

// Python objects currently wrapping engine objects (tests check for leaks).
size_t LiveWrapperCount();

}  // namespace vell
