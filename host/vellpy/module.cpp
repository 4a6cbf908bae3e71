// Module registration, enumerations and the standard exceptions.
#include <string>

#include "wrapper.h"

namespace {

// Puts one class type into the module, finishing the static type object first if this is its first
// use. Returns 0, or -1 with a Python error set.
int ReadyClassType(PyObject* module, const Ve::ClassRegistration& registration) {
  const Ve::ClassDescriptor& descriptor = *registration.descriptor;
  PyTypeObject* type = descriptor.pyType;
  if (!type) {
    PyErr_Format(PyExc_SystemError, "class %s has no type object", descriptor.clsid.name);
    return -1;
  }
  // A type that is already ready skips this block, so registering the same class again only adds
  // its name to the module and leaves the finished type alone.
  if (!(type->tp_flags & Py_TPFLAGS_READY)) {
    // VellInitializePyType sets the name together with the base, the slots and tp_new, so a null
    // name shows that none of them are in place.
    if (!type->tp_name) {
      PyErr_Format(PyExc_SystemError, "class %s: VellInitializePyType was not called",
                   descriptor.clsid.name);
      return -1;
    }
    // Both tables must be set before PyType_Ready, which turns their entries into attributes in
    // the type's dictionary; entries assigned afterwards would not show up in script.
    type->tp_methods = descriptor.methods;
    type->tp_getset = vellpy::BuildGetSetTable(descriptor);
    if (PyType_Ready(type) < 0) return -1;
  }
  // The module takes its own reference here, so the static type keeps the one it started with.
  return PyModule_AddObjectRef(module, descriptor.clsid.name, reinterpret_cast<PyObject*>(type));
}

// enum.IntEnum(name, [(member, value), ...], module=...) with each member's
// description as its doc, and a class doc listing them.
PyObject* MakeIntEnum(PyObject* module, const std::string& name, const Ve::VarChooserList& members) {
  // Returns a new reference to the enum class, or null with an error set.
  PyObject* enumModule = PyImport_ImportModule("enum");
  if (!enumModule) return nullptr;
  PyObject* intEnum = PyObject_GetAttrString(enumModule, "IntEnum");
  Py_DECREF(enumModule);
  if (!intEnum) return nullptr;
  PyObject* pairs = PyList_New(0);
  std::string doc;
  for (const Ve::VarChooser& member : members) {
    PyObject* pair = pairs ? Py_BuildValue("(sL)", member.name, (long long)member.value) : nullptr;
    // On failure the list is dropped and becomes null. Each later step tests the one before it, so
    // they all fall through to the shared cleanup with the error still set.
    if (!pair || PyList_Append(pairs, pair) < 0) {
      Py_XDECREF(pair);
      Py_CLEAR(pairs);
      break;
    }
    // The list holds its own reference to the pair.
    Py_DECREF(pair);
    // A member Low with value 1 and description "slow" adds the line "Low = 1: slow".
    doc += std::string(member.name) + " = " + std::to_string(member.value) + ": " +
           (member.description ? member.description : "") + "\n";
  }
  PyObject* result = nullptr;
  PyObject* args = pairs ? Py_BuildValue("(sO)", name.c_str(), pairs) : nullptr;
  PyObject* moduleName = args ? PyModule_GetNameObject(module) : nullptr;
  // The module name makes the class report this module as its home instead of one guessed from the
  // caller's frame, which pickling relies on.
  PyObject* kwargs = moduleName ? Py_BuildValue("{sO}", "module", moduleName) : nullptr;
  Py_XDECREF(moduleName);
  if (kwargs) result = PyObject_Call(intEnum, args, kwargs);
  Py_XDECREF(kwargs);
  Py_XDECREF(args);
  Py_XDECREF(pairs);
  Py_DECREF(intEnum);
  if (!result) return nullptr;
  // Members exist only once the class is built, hence a second pass. Two names with one value are
  // the same member, so the later description stays.
  for (const Ve::VarChooser& member : members) {
    PyObject* item = PyObject_GetAttrString(result, member.name);
    PyObject* text = item ? PyUnicode_FromString(member.description ? member.description : "") : nullptr;
    int failed = !text || PyObject_SetAttrString(item, "__doc__", text) < 0;
    Py_XDECREF(text);
    Py_XDECREF(item);
    if (failed) {
      Py_DECREF(result);
      return nullptr;
    }
  }
  PyObject* docText = PyUnicode_FromString(doc.c_str());
  if (!docText || PyObject_SetAttrString(result, "__doc__", docText) < 0) {
    Py_XDECREF(docText);
    Py_DECREF(result);
    return nullptr;
  }
  Py_DECREF(docText);
  return result;
}

}  // namespace

// Fills a module in order: classes, enumerations, then both function tables. The first failure
// returns -1 with the error set; what was added before it stays in the module.
int VellRegisterToModule(PyObject* module, const Ve::ClassList& classes,
                         PyMethodDef* moduleFunctions, const Ve::EnumerationMap& enumerations,
                         PyMethodDef* moreMethods, const VellMethodInterfacePairs& /*methodInterfaces*/,
                         const Ve::SignatureMap& /*functionSignatures*/) {
  // Class types have the wrapper type as tp_base, so it must be filled in before any of them is
  // readied.
  if (vellpy::EnsureWrapperType() < 0) return -1;
  for (const Ve::ClassRegistration& registration : classes) {
    if (!registration.descriptor) continue;
    if (ReadyClassType(module, registration) < 0) return -1;
  }
  for (const auto& [name, entry] : enumerations) {
    if (!entry.second) continue;
    PyObject* intEnum = MakeIntEnum(module, name, entry.second());
    // PyModule_AddObject takes over the reference only when it succeeds; after a failure it still
    // has to be dropped here.
    if (!intEnum || PyModule_AddObject(module, name.c_str(), intEnum) < 0) {
      Py_XDECREF(intEnum);
      return -1;
    }
  }
  // A table that starts with its terminator counts as empty. The functions made from a table point
  // into it, so it must outlive them.
  if (moduleFunctions && moduleFunctions->ml_name && PyModule_AddFunctions(module, moduleFunctions) < 0) {
    return -1;
  }
  if (moreMethods && moreMethods->ml_name && PyModule_AddFunctions(module, moreMethods) < 0) {
    return -1;
  }
  return 0;
}

int VellRegisterObjectsToModule(PyObject* module,
                                const std::vector<std::pair<const char*, IRoot*>>& objects) {
  for (const auto& [name, object] : objects) {
    // The wrapper counts its own reference to the object, so the caller keeps its own. A null
    // object is added as None, and an object listed under two names gives both the same wrapper.
    PyObject* wrapper = VellWrapObjectForPython(object);
    if (!wrapper || PyModule_AddObject(module, name, wrapper) < 0) {
      Py_XDECREF(wrapper);
      return -1;
    }
  }
  return 0;
}

int VellRegisterExceptionsToModule(PyObject* module, const Ve::ExceptionMap& exceptions) {
  for (const auto& [name, getter] : exceptions) {
    PyObject* type = getter ? getter() : nullptr;
    if (!type) {
      // An error already set by the getter is kept, as it says more than this general one.
      if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "exception %s has no type", name.c_str());
      return -1;
    }
    // The getter's type is borrowed, so the variant that adds its own reference is used.
    if (PyModule_AddObjectRef(module, name.c_str(), type) < 0) return -1;
  }
  return 0;
}

// These getters return borrowed references to the interpreter's built-in types; callers must not
// release them.
PyObject* VellGetExceptionVellStdIndexError() { return PyExc_IndexError; }
PyObject* VellGetExceptionVellStdKeyError() { return PyExc_KeyError; }
PyObject* VellGetExceptionVellStdAssertionError() { return PyExc_AssertionError; }
PyObject* VellGetExceptionVellStdAttributeError() { return PyExc_AttributeError; }
PyObject* VellGetExceptionVellStdEofError() { return PyExc_EOFError; }
PyObject* VellGetExceptionVellStdIOError() { return PyExc_OSError; }  // IOError is OSError
PyObject* VellGetExceptionVellStdMemoryError() { return PyExc_MemoryError; }
PyObject* VellGetExceptionVellStdOSError() { return PyExc_OSError; }
PyObject* VellGetExceptionVellStdOverflowError() { return PyExc_OverflowError; }
PyObject* VellGetExceptionVellStdRuntimeError() { return PyExc_RuntimeError; }
PyObject* VellGetExceptionVellStdTypeError() { return PyExc_TypeError; }
PyObject* VellGetExceptionVellStdValueError() { return PyExc_ValueError; }

// Borrowed result. A kind without a case of its own, kNoError included, gives ValueError, so
// success must be ruled out before calling.
PyObject* VellStdExceptionForKind(int32_t errorKind) {
  switch (errorKind) {
    case Ve::kIndexError: return VellGetExceptionVellStdIndexError();
    case Ve::kKeyError: return VellGetExceptionVellStdKeyError();
    case Ve::kAssertionError: return VellGetExceptionVellStdAssertionError();
    case Ve::kAttributeError: return VellGetExceptionVellStdAttributeError();
    case Ve::kEofError: return VellGetExceptionVellStdEofError();
    case Ve::kIOError: return VellGetExceptionVellStdIOError();
    case Ve::kMemoryError: return VellGetExceptionVellStdMemoryError();
    case Ve::kOSError: return VellGetExceptionVellStdOSError();
    case Ve::kOverflowError: return VellGetExceptionVellStdOverflowError();
    case Ve::kRuntimeError: return VellGetExceptionVellStdRuntimeError();
    case Ve::kTypeError: return VellGetExceptionVellStdTypeError();
    default: return VellGetExceptionVellStdValueError();
  }
}

// Gives what a Python method returns: a new reference to None on success, or null with the
// exception set. The message is passed as a C string, so text after an embedded zero byte is lost.
PyObject* VellCallResultToPython(const Ve::CallResult& result) {
  if (result.errorKind == Ve::kNoError) Py_RETURN_NONE;
  PyErr_SetString(VellStdExceptionForKind(result.errorKind), result.message.c_str());
  return nullptr;
}
