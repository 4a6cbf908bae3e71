// The wrapper type, wrapping and unwrapping, and instances from class calls.
#include "wrapper.h"

#include <cxxabi.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <string>
#include <unordered_map>

namespace vellpy {
namespace {

// Engine object -> its live wrapper (borrowed: the wrapper removes itself
// when it dies). Interpreter-lock holders only.
std::unordered_map<IRoot*, PyObject*>& Wrappers() {
  static auto* wrappers = new std::unordered_map<IRoot*, PyObject*>;  // outlives static destruction
  return *wrappers;
}

// Type names must outlive the (static) types that point at them.
const char* KeepText(std::string text) {
  static auto* texts = new std::deque<std::string>;
  texts->push_back(std::move(text));
  return texts->back().c_str();
}

void WrapperDealloc(PyObject* self) {
  auto* wrapper = reinterpret_cast<WrapperObject*>(self);
  PyObject_GC_UnTrack(self);
  if (wrapper->weakrefs) PyObject_ClearWeakRefs(self);
  IRoot* root = wrapper->root;
  wrapper->root = nullptr;
  if (root) Wrappers().erase(root);
  Py_TYPE(self)->tp_free(self);
  // Last: the object's destructor may run script code (its callbacks).
  if (root) root->Release();
}

// Python's cycle collector sees the callbacks an object holds only while the
// wrapper holds the object's only reference: then they belong to the
// wrapper, and a callback that refers back to the object forms a cycle the
// collector can break. An object that the engine also holds keeps them.
bool OwnsObjectAlone(const WrapperObject* wrapper) {
  return wrapper->root && wrapper->root->GetRefCount() == 1;
}

int WrapperTraverse(PyObject* self, visitproc visit, void* arg) {
  auto* wrapper = reinterpret_cast<WrapperObject*>(self);
  int result = 0;
  if (OwnsObjectAlone(wrapper)) VisitCallbacks(wrapper->root, visit, arg, &result);
  return result;
}

int WrapperClear(PyObject* self) {
  auto* wrapper = reinterpret_cast<WrapperObject*>(self);
  if (OwnsObjectAlone(wrapper)) ClearCallbacks(wrapper->root);
  return 0;
}

PyObject* WrapperRepr(PyObject* self) {
  auto* wrapper = reinterpret_cast<WrapperObject*>(self);
  const Ve::ClassDescriptor* descriptor =
      wrapper->root ? wrapper->root->GetClassDescriptor() : nullptr;
  if (PyMethodDef* method = descriptor ? FindMethod(*descriptor, "__repr__") : nullptr) {
    PyObject* none = PyTuple_New(0);
    if (!none) return nullptr;
    PyObject* text = method->ml_meth(self, none);
    Py_DECREF(none);
    return text;
  }
  return PyUnicode_FromFormat("<%s object at %p>", Py_TYPE(self)->tp_name, self);
}

// The class call has already run the class's __init__ entry.
int WrapperInit(PyObject*, PyObject*, PyObject*) { return 0; }

PyTypeObject g_wrapperType{};  // filled by EnsureWrapperType

}  // namespace

void InheritWrapperSlots(PyTypeObject* type) {
  type->tp_basicsize = sizeof(WrapperObject);
  type->tp_dealloc = WrapperDealloc;
  type->tp_traverse = WrapperTraverse;
  type->tp_clear = WrapperClear;
  type->tp_alloc = PyType_GenericAlloc;
  type->tp_free = PyObject_GC_Del;
  type->tp_weaklistoffset = offsetof(WrapperObject, weakrefs);
  type->tp_flags |= Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
}

int EnsureWrapperType() {
  if (g_wrapperType.tp_flags & Py_TPFLAGS_READY) return 0;
  Py_SET_TYPE(reinterpret_cast<PyObject*>(&g_wrapperType), &PyType_Type);
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_wrapperType), 1);
  g_wrapperType.tp_name = "vell.VellWrapper";
  g_wrapperType.tp_doc = "Base type of every engine object seen from script.";
  InheritWrapperSlots(&g_wrapperType);
  // Class types inherit these after their own "__init__" and "__repr__"
  // method entries have gone into their dictionaries, so help() shows those.
  g_wrapperType.tp_repr = WrapperRepr;
  g_wrapperType.tp_init = WrapperInit;
  g_wrapperType.tp_flags |= Py_TPFLAGS_BASETYPE;
  return PyType_Ready(&g_wrapperType);
}

PyMethodDef* FindMethod(const Ve::ClassDescriptor& descriptor, const char* name) {
  for (PyMethodDef* method = descriptor.methods; method && method->ml_name; ++method) {
    if (std::strcmp(method->ml_name, name) == 0) return method;
  }
  return nullptr;
}

}  // namespace vellpy

using vellpy::WrapperObject;

PyTypeObject* const VePyTypePtr = &vellpy::g_wrapperType;

void VellInitializePyType(PyTypeObject* type, const Ve::Clsid& clsid, const char* doc,
                          const Ve::InterfaceEntry* /*interfaces*/, newfunc newFunction) {
  if (!Py_IS_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type)) {
    Py_SET_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type);
  }
  if (Py_REFCNT(type) == 0) Py_SET_REFCNT(type, 1);
  type->tp_name = vellpy::KeepText(std::string(clsid.module) + "." + clsid.name);
  type->tp_doc = doc && *doc ? doc : nullptr;
  type->tp_base = VePyTypePtr;
  type->tp_new = newFunction;
  vellpy::InheritWrapperSlots(type);
}

PyObject* VellWrapObjectForPython(IRoot* object) {
  if (!object) Py_RETURN_NONE;
  IRoot* root = object->GetRoot();
  auto& wrappers = vellpy::Wrappers();
  auto found = wrappers.find(root);
  if (found != wrappers.end()) {
    Py_INCREF(found->second);
    return found->second;
  }
  if (vellpy::EnsureWrapperType() < 0) return nullptr;
  const Ve::ClassDescriptor* descriptor = root->GetClassDescriptor();
  PyTypeObject* type = VePyTypePtr;
  if (descriptor && descriptor->pyType && (descriptor->pyType->tp_flags & Py_TPFLAGS_READY)) {
    type = descriptor->pyType;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  try {
    wrappers.emplace(root, self);
  } catch (const std::bad_alloc&) {
    Py_DECREF(self);  // root still null: nothing to release
    return PyErr_NoMemory();
  }
  root->AddRef();
  reinterpret_cast<WrapperObject*>(self)->root = root;
  return self;
}

IRoot* VellUnwrapObjectFromPython(PyObject* object) {
  if (!object || vellpy::EnsureWrapperType() < 0) {
    PyErr_Clear();
    return nullptr;
  }
  if (!PyObject_TypeCheck(object, VePyTypePtr)) return nullptr;
  return reinterpret_cast<WrapperObject*>(object)->root;
}

PyObject* VellCreateInstanceFromPython(const Ve::Clsid& clsid, PyObject* args, PyObject* kwargs) {
  if (kwargs && PyDict_Check(kwargs) && PyDict_GET_SIZE(kwargs) > 0) {
    return PyErr_Format(PyExc_TypeError, "%s.%s() takes no keyword arguments", clsid.module,
                        clsid.name);
  }
  const Ve::ClassRegistration* registration = VeClasses->FindClass(clsid);
  if (!registration || !registration->create) {
    return PyErr_Format(PyExc_TypeError, "class %s.%s is not registered with the engine",
                        clsid.module, clsid.name);
  }
  const Ve::ClassDescriptor& descriptor = *registration->descriptor;
  void* out = nullptr;
  bool created = false;
  try {
    created = registration->create(descriptor.iid, &out);
  } catch (const std::bad_alloc&) {
    return PyErr_Format(PyExc_MemoryError, "no memory for a new %s", clsid.name);
  } catch (const std::exception& error) {
    return PyErr_Format(PyExc_RuntimeError, "%s could not be created: %s", clsid.name, error.what());
  }
  if (!created) {
    if (PyErr_Occurred()) return nullptr;
    if (vell::LastCreateWasRefused()) {
      return PyErr_Format(PyExc_MemoryError, "no memory for a new %s", clsid.name);
    }
    return PyErr_Format(PyExc_RuntimeError, "%s could not be created", clsid.name);
  }
  // The class's own interface is on the primary chain: the pointer is the root.
  IRoot* root = static_cast<IRoot*>(out);
  PyObject* self = VellWrapObjectForPython(root);
  root->Release();  // the wrapper holds its own reference
  if (!self) return nullptr;

  PyObject* empty = args ? nullptr : PyTuple_New(0);
  if (!args && !empty) {
    Py_DECREF(self);
    return nullptr;
  }
  PyObject* arguments = args ? args : empty;
  PyObject* result;
  if (PyMethodDef* init = vellpy::FindMethod(descriptor, "__init__")) {
    result = init->ml_meth(self, arguments);
  } else if (PyTuple_GET_SIZE(arguments) > 0) {
    result = PyErr_Format(PyExc_TypeError, "%s.%s() takes no arguments", clsid.module, clsid.name);
  } else {
    result = Py_NewRef(Py_None);
  }
  Py_XDECREF(empty);
  if (!result) {
    Py_DECREF(self);  // a failed __init__ leaves no instance behind
    return nullptr;
  }
  Py_DECREF(result);
  return self;
}

std::string VellInterfaceTypeName(const std::type_info& type) {
  int status = 0;
  char* plain = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : type.name();
  std::free(plain);
  return "struct " + name;
}

namespace vell {

size_t LiveWrapperCount() { return vellpy::Wrappers().size(); }

}  // namespace vell
