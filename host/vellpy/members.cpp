// Attributes from member descriptors, and the integer conversions shared
// with method arguments.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "wrapper.h"

namespace vellpy {
namespace {

// The position counts bytes from the object's root, so `root` must be the pointer GetRoot gives,
// and T must match the member's type code; nothing here checks either.
template <class T>
T* FieldOf(IRoot* root, const Ve::MemberDescriptor& member) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(root) + member.fieldPosition);
}

// Plain fields of numbers are read and written with relaxed atomic
// operations, so a class whose worker thread also reads one (a sink's
// volume) may declare it std::atomic<T> of the same size; for a field only
// the script thread uses they cost nothing.
template <class T>
T LoadField(IRoot* root, const Ve::MemberDescriptor& member) {
  T value;
  __atomic_load(FieldOf<T>(root, member), &value, __ATOMIC_RELAXED);
  return value;
}

template <class T>
void StoreField(IRoot* root, const Ve::MemberDescriptor& member, T value) {
  __atomic_store(FieldOf<T>(root, member), &value, __ATOMIC_RELAXED);
}

IRoot* SelfRoot(PyObject* self) {
  IRoot* root = VellUnwrapObjectFromPython(self);
  if (!root) PyErr_SetString(PyExc_TypeError, "not an engine object");
  return root;
}

// Python's getter slot for every described attribute; `closure` is the descriptor that
// BuildGetSetTable stored. A module getter goes first and receives the Python object itself, so
// the field position is used just for members without one.
PyObject* GetMember(PyObject* self, void* closure) {
  const auto& member = *static_cast<const Ve::MemberDescriptor*>(closure);
  if (member.getter) return member.getter(self);
  IRoot* root = SelfRoot(self);
  if (!root) return nullptr;
  switch (member.type) {
    case Ve::kMemberInt32:
      return PyLong_FromLong(LoadField<int32_t>(root, member));
    case Ve::kMemberFloat:
      return PyFloat_FromDouble(LoadField<float>(root, member));
    case Ve::kMemberBool:
      return PyBool_FromLong(LoadField<bool>(root, member));
    case Ve::kMemberInt64:
      return PyLong_FromLongLong(LoadField<int64_t>(root, member));
    case Ve::kMemberObject:
      return VellWrapObjectForPython(*FieldOf<IRoot*>(root, member));
    case Ve::kMemberCallback: {
      PyObject* callable = FieldOf<VellScriptCallback>(root, member)->m_callable;
      if (!callable) Py_RETURN_NONE;
      // The field keeps its own reference, and a getter must hand the caller a new one.
      Py_INCREF(callable);
      return callable;
    }
  }
  return PyErr_Format(PyExc_AttributeError, "attribute '%s' has an unknown type %d", member.name,
                      int(member.type));
}

// Puts the interface pointer answered by `value` into the field, or null for None. The query comes
// first, so a rejected value leaves the old object in place.
int SetObjectField(IRoot* root, const Ve::MemberDescriptor& member, PyObject* value) {
  IRoot* target = nullptr;
  if (value != Py_None) {
    IRoot* given = VellUnwrapObjectFromPython(value);
    void* answer = nullptr;
    if (!given || !member.interfaceId ||
        !given->QueryInterface(*member.interfaceId, &answer, 0)) {
      PyErr_Format(PyExc_TypeError, "attribute '%s' must be an engine object with interface %s, not %.100s",
                   member.name, member.interfaceId ? member.interfaceId->name : "?",
                   Py_TYPE(value)->tp_name);
      return -1;
    }
    target = static_cast<IRoot*>(answer);  // counted; primary-chain interface
  }
  // The counted pointer from QueryInterface becomes the field's own reference, so no AddRef
  // follows. The new pointer is stored before the old one is released, because that Release may
  // run a destructor that leads back to this field. Assigning the object already held works too:
  // the query raised its count before the release lowers it.
  IRoot*& field = *FieldOf<IRoot*>(root, member);
  IRoot* old = field;
  field = target;
  if (old) old->Release();
  return 0;
}

// Python's setter slot, returning 0 on success and -1 with an error set. Each number case converts
// into a local first and stores afterwards, so a failed conversion leaves the field unchanged.
int SetMember(PyObject* self, PyObject* value, void* closure) {
  const auto& member = *static_cast<const Ve::MemberDescriptor*>(closure);
  // Python reports `del object.attribute` by calling the setter with a null value.
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "attribute '%s' cannot be deleted", member.name);
    return -1;
  }
  if (member.setter) {
    PyObject* result = member.setter(self, value);
    if (!result) return -1;
    // A module setter answers with a counted None, which the slot has no use for beyond success.
    Py_DECREF(result);
    return 0;
  }
  IRoot* root = SelfRoot(self);
  if (!root) return -1;
  const ValueName what{member.name, 0};
  switch (member.type) {
    case Ve::kMemberInt32: {
      int32_t v;
      if (!ExtractInt32(value, &v, what)) return -1;
      StoreField<int32_t>(root, member, v);
      return 0;
    }
    case Ve::kMemberInt64: {
      int64_t v;
      if (!ExtractInt64(value, &v, what)) return -1;
      StoreField<int64_t>(root, member, v);
      return 0;
    }
    case Ve::kMemberBool: {
      bool v;
      if (!ExtractBool(value, &v, what)) return -1;
      StoreField<bool>(root, member, v);
      return 0;
    }
    case Ve::kMemberFloat: {
      // Tests for real floats and ints (bool is a subclass of int, so it passes); an object that
      // merely offers __float__ is refused.
      if (!PyFloat_Check(value) && !PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a number, not %.100s", what.Text().c_str(),
                     Py_TYPE(value)->tp_name);
        return -1;
      }
      double v = PyFloat_AsDouble(value);
      // -1.0 is also a legitimate value, so the pending error is what tells failure apart, such as
      // an int too large for a double.
      if (v == -1.0 && PyErr_Occurred()) return -1;
      // Infinity and NaN pass through, since a float can hold both. A finite value such as 1e39
      // exceeds FLT_MAX (about 3.4e38) and is refused before the narrowing cast.
      if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
        PyErr_Format(PyExc_OverflowError, "%s is out of range for a 32-bit float", what.Text().c_str());
        return -1;
      }
      StoreField<float>(root, member, float(v));
      return 0;
    }
    case Ve::kMemberObject:
      return SetObjectField(root, member, value);
    case Ve::kMemberCallback: {
      if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a callable or None, not %.100s", what.Text().c_str(),
                     Py_TYPE(value)->tp_name);
        return -1;
      }
      // None is passed on as null, the state GetMember reads back as None.
      FieldOf<VellScriptCallback>(root, member)->Set(value == Py_None ? nullptr : value);
      return 0;
    }
  }
  PyErr_Format(PyExc_AttributeError, "attribute '%s' has an unknown type %d", member.name,
               int(member.type));
  return -1;
}

// Callbacks with their own getter are left out, as the module converts those itself.
// VisitCallbacks and ClearCallbacks share this test so that both cover the same fields.
bool IsCallbackField(const Ve::MemberDescriptor& member) {
  return member.type == Ve::kMemberCallback && !member.getter;
}

const char* TypeName(PyObject* object) { return Py_TYPE(object)->tp_name; }

// The object as an exact Python int (new reference), or null with TypeError.
PyObject* AsIndex(PyObject* object, const ValueName& what) {
  if (!PyIndex_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be an integer, not %.100s", what.Text().c_str(), TypeName(object));
    return nullptr;
  }
  return PyNumber_Index(object);
}

// Converts through long long and then narrows, writing `*value` on success only. For int32_t,
// 2147483648 fits the long long but fails the maximum test. For int64_t the limit tests can't
// fail, so `overflow` alone catches values that are too large or too small.
template <class T>
bool ExtractSigned(PyObject* object, T* value, const ValueName& what, const char* typeText) {
  PyObject* number = AsIndex(object, what);
  if (!number) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
  Py_DECREF(number);
  // An overflowing number also gives -1 but sets no error, so it passes this line and gets the
  // named message below.
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    PyErr_Format(PyExc_OverflowError, "%s is out of range for %s", what.Text().c_str(), typeText);
    return false;
  }
  *value = T(v);
  return true;
}

// Finds the sign first, then converts, so negative and oversized numbers both end in the same
// OverflowError naming the value. For uint32_t, -5 is caught by the sign, and 4294967296 converts
// but exceeds the maximum.
template <class T>
bool ExtractUnsigned(PyObject* object, T* value, const ValueName& what, const char* typeText) {
  PyObject* number = AsIndex(object, what);
  if (!number) return false;
  int negative = 0;
  {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(number, &overflow);
    // On overflow `small` is -1 whatever the sign, so it counts only when `overflow` is 0. For
    // 2**63 `overflow` is 1, and the number goes on to the unsigned conversion.
    negative = overflow < 0 || (overflow == 0 && small < 0);
  }
  unsigned long long v = negative ? 0 : PyLong_AsUnsignedLongLong(number);
  Py_DECREF(number);
  // 2**64-1 equals the error value yet is valid for uint64_t; 2**64 gives the same value with an
  // error pending.
  if (negative || (v == (unsigned long long)-1 && PyErr_Occurred()) ||
      v > std::numeric_limits<T>::max()) {
    // Removes the error of the unsigned conversion, if there is one, in favour of the message that
    // names the argument or attribute.
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "%s is out of range for %s", what.Text().c_str(), typeText);
    return false;
  }
  *value = T(v);
  return true;
}

}  // namespace

bool ExtractInt32(PyObject* o, int32_t* v, const ValueName& what) {
  return ExtractSigned(o, v, what, "a 32-bit signed integer");
}
bool ExtractUInt32(PyObject* o, uint32_t* v, const ValueName& what) {
  return ExtractUnsigned(o, v, what, "a 32-bit unsigned integer");
}
bool ExtractInt64(PyObject* o, int64_t* v, const ValueName& what) {
  return ExtractSigned(o, v, what, "a 64-bit signed integer");
}
bool ExtractUInt64(PyObject* o, uint64_t* v, const ValueName& what) {
  return ExtractUnsigned(o, v, what, "a 64-bit unsigned integer");
}
// Takes bools and ints, where 0 is false and any other int true. Floats, strings and None are
// refused rather than judged by their truth value.
bool ExtractBool(PyObject* o, bool* v, const ValueName& what) {
  if (PyBool_Check(o)) {
    *v = o == Py_True;
    return true;
  }
  if (PyLong_Check(o)) {
    // PyLong_Check also admits subclasses of int, whose __bool__ may raise.
    int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    *v = truth != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s must be a bool, not %.100s", what.Text().c_str(), TypeName(o));
  return false;
}

// Turns the member list into the table a Python type points at. Names, docs and descriptors are
// referenced, not copied, so the class's records must outlive the type. Each call adds another
// table, and none is freed.
PyGetSetDef* BuildGetSetTable(const Ve::ClassDescriptor& descriptor) {
  static auto* tables = new std::deque<std::vector<PyGetSetDef>>;  // types are static
  std::vector<PyGetSetDef> table;
  for (const Ve::MemberDescriptor* m = descriptor.members; m && m->name; ++m) {
    bool writable = m->access == Ve::kAccessReadWrite;
    // A null setter makes Python itself refuse writes with AttributeError. The descriptor travels
    // as the closure; the const_cast only suits the slot's type, as both accessors read it back as
    // const.
    table.push_back(PyGetSetDef{m->name, GetMember, writable ? SetMember : nullptr, m->doc,
                                const_cast<Ve::MemberDescriptor*>(m)});
  }
  table.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  tables->push_back(std::move(table));
  // Python keeps this pointer. Adding to a deque's end leaves existing elements where they are, so
  // tables handed out earlier stay valid.
  return tables->back().data();
}

// Shows the garbage collector each callable held in a plain callback field, stopping at the first
// nonzero answer. Without any callable `*result` is never written, so the caller must set it
// beforehand.
void VisitCallbacks(IRoot* root, visitproc visit, void* arg, int* result) {
  const Ve::ClassDescriptor* descriptor = root->GetClassDescriptor();
  for (const Ve::MemberDescriptor* m = descriptor ? descriptor->members : nullptr; m && m->name; ++m) {
    if (!IsCallbackField(*m)) continue;
    PyObject* callable = FieldOf<VellScriptCallback>(root, *m)->m_callable;
    if (callable) {
      *result = visit(callable, arg);
      if (*result) return;
    }
  }
}

// Empties the fields VisitCallbacks reports, which breaks reference cycles running through a
// script callback.
void ClearCallbacks(IRoot* root) {
  const Ve::ClassDescriptor* descriptor = root->GetClassDescriptor();
  for (const Ve::MemberDescriptor* m = descriptor ? descriptor->members : nullptr; m && m->name; ++m) {
    if (IsCallbackField(*m)) FieldOf<VellScriptCallback>(root, *m)->Set(nullptr);
  }
}

// A non-null attribute name decides the form: {"volume", 0} gives "attribute 'volume'" and
// {nullptr, 2} gives "argument 2". The index is printed as given.
std::string ValueName::Text() const {
  return attribute ? std::string("attribute '") + attribute + "'" : "argument " + std::to_string(index);
}

}  // namespace vellpy

namespace {

vellpy::ValueName Argument(int index) { return vellpy::ValueName{nullptr, index}; }

}  // namespace

// In this overload and those below, the type of `v` selects the range check, while the unnamed
// std::false_type only takes part in overload resolution. Failures name the argument by `index`.
bool VellExtractArgumentImpl(PyObject* o, int32_t* v, int index, std::false_type) {
  return vellpy::ExtractInt32(o, v, Argument(index));
}
bool VellExtractArgumentImpl(PyObject* o, uint32_t* v, int index, std::false_type) {
  return vellpy::ExtractUInt32(o, v, Argument(index));
}
bool VellExtractArgumentImpl(PyObject* o, int64_t* v, int index, std::false_type) {
  return vellpy::ExtractInt64(o, v, Argument(index));
}
bool VellExtractArgumentImpl(PyObject* o, uint64_t* v, int index, std::false_type) {
  return vellpy::ExtractUInt64(o, v, Argument(index));
}
bool VellExtractArgumentImpl(PyObject* o, bool* v, int index, std::false_type) {
  return vellpy::ExtractBool(o, v, Argument(index));
}

// `count` includes the optional arguments: with count 3 and optional 1, tuples of 2 or 3 pass
// while 1 or 4 set TypeError. A null `args` passes when count is 0.
bool VellCheckArgumentCount(PyObject* args, int count, int optional) {
  int required = count - optional;
  if (!args && count == 0) return true;
  if (args) {
    // This macro does no type check, so `args` must really be a tuple.
    Py_ssize_t size = PyTuple_GET_SIZE(args);
    if (size >= required) {
      if (size <= count) return true;
      if (count == 1) {
        PyErr_Format(PyExc_TypeError, "Function expects 1 argument (%d optional).", optional);
      } else {
        PyErr_Format(PyExc_TypeError, "Function expects %i arguments (%d optional).", required,
                     optional);
      }
      return false;
    }
  }
  if (count == 1) {
    PyErr_SetString(PyExc_TypeError, "Function expects 1 argument.");
  } else {
    PyErr_Format(PyExc_TypeError, "Function expects %i arguments.", count);
  }
  return false;
}
