// Internal to the binding library: the Python object that stands for an
// engine object, and the helpers the binding's files share.
#pragma once

#include <Python.h>

#include <string>

#include "vell/binding.h"

namespace vellpy {

// One per engine object while Python holds it; holds one reference to it.
struct WrapperObject {
  PyObject_HEAD
  IRoot* root;         // the object's root (GetRoot); null only while being made
  PyObject* weakrefs;  // Python weak references to the wrapper
};

// Makes the "VellWrapper" base type ready; 0, or -1 with an error set.
int EnsureWrapperType();
// Fills a class's type with the wrapper's slots (dealloc, GC, repr).
void InheritWrapperSlots(PyTypeObject* type);

// Attribute access for a class's members: a getset table that lives as long
// as the process (types are static), or null with an error set.
PyGetSetDef* BuildGetSetTable(const Ve::ClassDescriptor& descriptor);

// Member lookups used by the wrapper's GC slots.
void VisitCallbacks(IRoot* root, visitproc visit, void* arg, int* result);
void ClearCallbacks(IRoot* root);

// The method entry of a class by name, or null.
PyMethodDef* FindMethod(const Ve::ClassDescriptor& descriptor, const char* name);

// Names the value in error texts: "attribute 'state'" when `attribute` is
// set, else "argument 2". Made into text only when an error is raised.
struct ValueName {
  const char* attribute;
  int index;
  std::string Text() const;
};

// The range checks shared by arguments and attributes.
bool ExtractInt32(PyObject* object, int32_t* value, const ValueName& what);
bool ExtractUInt32(PyObject* object, uint32_t* value, const ValueName& what);
bool ExtractInt64(PyObject* object, int64_t* value, const ValueName& what);
bool ExtractUInt64(PyObject* object, uint64_t* value, const ValueName& what);
bool ExtractBool(PyObject* object, bool* value, const ValueName& what);

}  // namespace vellpy
