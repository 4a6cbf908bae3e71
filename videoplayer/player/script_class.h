// What each script class of the module shares in describing itself to the
// engine: the static records (descriptor, interface list, member list,
// method table, signatures) built once on first use, the class's new
// function, and the cast of a method's self. Every class of `_videoplayer`
// (VideoPlayer and the sinks) builds its descriptor with BuildScriptClass.
//
// Script thread only, except that descriptors may be built during load.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "binding/vell_adapters.h"
#include "vell/binding.h"
#include "vell/records.h"

// The module's name, the first half of every class id.
inline constexpr const char kModuleName[] = "_videoplayer";

// One method: its table entry and its signature.
struct ScriptMethod {
  const char* name;
  PyCFunction function;  // (self, argument tuple) -> new reference, or null with an error set
  const char* doc;
  Ve::VellExposureFunctionSignature signature;
};

// The storage behind one class descriptor; one static instance per class.
struct ScriptClassRecords {
  Ve::ClassDescriptor descriptor{};
  PyTypeObject type{};
  std::vector<Ve::IID> ids;  // the class interface id is ids[0]
  std::vector<Ve::InterfaceEntry> interfaces;
  std::vector<Ve::MemberDescriptor> members;
  std::vector<PyMethodDef> methods;
  std::vector<std::string> methodDocs;  // what `methods` point at
  Ve::SignatureMap signatures;
};

// Fills `records` for the class `className` of this module and returns its
// descriptor. `interfaces` are interface names in the class's list order
// (the class's own name included where the list has it); every interface
// sits on the class's primary base chain (offset 0).
const Ve::ClassDescriptor& BuildScriptClass(ScriptClassRecords& records, const char* className,
                                            std::initializer_list<const char*> interfaces,
                                            std::initializer_list<ScriptMethod> methods,
                                            std::initializer_list<Ve::MemberDescriptor> members,
                                            newfunc newFunction);

// The class's new function: a class call goes to the host, which makes the
// instance by the class's registration and runs its __init__.
template <class T>
PyObject* NewScriptInstance(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return VellCreateInstanceFromPython(T::Descriptor().clsid, args, kwargs);
}

// The class's entry for the class list.
template <class T>
Ve::ClassRegistration ScriptClassRegistration() {
  return Ve::ClassRegistration{&T::Descriptor(), &VellCreateInstance<T>, 0};
}

// The object behind a method's or attribute's self. The host only gives a
// class's methods objects of that class; anything else gets a TypeError
// rather than a crash.
template <class T>
T* ScriptSelf(PyObject* self) {
  IRoot* root = VellUnwrapObjectFromPython(self);
  T* object = root ? dynamic_cast<T*>(root) : nullptr;
  if (!object) PyErr_SetString(PyExc_TypeError, "the object is not of this method's class");
  return object;
}

// A method's docstring as the method table holds it: the interpreter's
// signature line "name($self, a, b=..., /)\n--\n\n" before `doc`, so that
// inspect.signature() and stub checkers see the arguments, with the names
// of doc's ":param NAME:" lines and the signature's counts; __doc__ still
// reads `doc` alone. `doc` unchanged when it is empty or its names do not
// match the count.
std::string ScriptMethodDoc(const char* name, const char* doc, const Ve::VellExposureFunctionSignature& signature);

// Ve::VellExposureFunctionSignature from a result and argument type names.
Ve::VellExposureFunctionSignature ScriptSignature(const char* result,
                                                  std::initializer_list<const char*> arguments,
                                                  int32_t optional);

// A new reference to None.
inline PyObject* ScriptNone() { Py_RETURN_NONE; }
