// The static records by which a module describes its script classes to the
// engine: class ids, interface ids, class descriptors, interface lists,
// member descriptors, method signatures, enumerations and exceptions.
//
// The records are read by the engine library, so their fields and order are
// fixed. They are plain data built once at load (static initialisation) and
// kept until unload; nothing here needs the Python headers: the few Python
// objects a descriptor points at are declared only by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Declared by name only; the Python binding (vell/binding.h) has the real types.
typedef struct _object PyObject;
typedef struct _typeobject PyTypeObject;
struct PyMethodDef;

namespace Ve {

// An interface id is its name; ids compare by text, so ids built in two
// modules for the same interface are equal.
struct IID {
  const char* name;
};
inline bool operator==(const IID& a, const IID& b) {
  return a.name == b.name || (a.name && b.name && std::strcmp(a.name, b.name) == 0);
}
inline bool operator!=(const IID& a, const IID& b) { return !(a == b); }

// A class id: the module that defines the class and the class's name.
struct Clsid {
  const char* module;
  const char* name;
};
inline bool operator==(const Clsid& a, const Clsid& b) {
  return std::strcmp(a.module, b.module) == 0 && std::strcmp(a.name, b.name) == 0;
}
inline bool operator!=(const Clsid& a, const Clsid& b) { return !(a == b); }

// The interfaces of the object model itself.
inline const IID IID_IRoot{"IRoot"};
inline const IID IID_INotify{"INotify"};
inline const IID IID_IWeakObject{"IWeakObject"};

// One interface a class answers. `offset` is the byte distance from the
// object's root (GetRoot) to that interface; 0 for every interface on the
// primary base chain, which is where script classes keep theirs.
struct InterfaceEntry {
  const IID* iid;
  uintptr_t offset;
};  // a list ends with {nullptr, 0}

// Member type codes.
enum MemberType : int32_t {
  kMemberInt32 = 1,
  kMemberFloat = 2,
  kMemberBool = 4,
  kMemberObject = 6,    // engine object with the interface `interfaceId`
  kMemberInt64 = 9,
  kMemberCallback = 33, // VellScriptCallback
};

enum MemberAccess : int32_t {
  kAccessRead = 1,
  kAccessReadWrite = 3,
};

// One script attribute. With `getter` (and `setter` for writable ones) the
// module converts itself; without, the engine reads and writes the field at
// `fieldPosition` bytes from the object's root by the type code:
//   1 int32_t, 2 float, 4 bool, 9 int64_t (each also as std::atomic<T> of
//     the same size: the engine uses relaxed atomic loads and stores),
//   33 VellScriptCallback,
//   6 a counted pointer to an interface whose primary base is IRoot (so the
//     pointer is also the IRoot pointer); writing queries `interfaceId`.
struct MemberDescriptor {
  const char* name;
  int32_t type;
  size_t fieldPosition;
  size_t fieldSize;
  const IID* interfaceId;
  const char* doc;
  int32_t access;
  uintptr_t reserved;
  PyObject* (*getter)(PyObject* self);                  // new reference, or null with an error set
  PyObject* (*setter)(PyObject* self, PyObject* value); // None, or null with an error set
};  // a list ends with an all-zero record

// The script signature of one method: type names as text, for tools and help.
struct VellExposureFunctionSignature {
  const char* resultType;
  const char* argumentTypes[16];
  int32_t argumentCount;
  int32_t optionalCount;
};
using SignatureMap = std::map<std::string, VellExposureFunctionSignature>;

// One class. Built once (on first use) and kept until unload; IRoot's
// GetClassDescriptor returns it.
struct ClassDescriptor {
  Clsid clsid;
  IID iid;                          // named like the class
  const char* doc;
  const InterfaceEntry* interfaces; // terminated list
  const MemberDescriptor* members;  // terminated list, or null
  PyMethodDef* methods;             // terminated table, or null
  uintptr_t reserved[3];
  PyTypeObject* pyType;             // the class's static type object, or null (C++ only)
  int32_t built[2];
  const SignatureMap* signatures;   // or null
};

// The create function of a class: makes an instance and answers the
// interface `iid` into `out` (counted). False when the storage was refused
// or the interface is missing; nothing is left behind either way.
using CreateFunction = bool (*)(const IID& iid, void** out);

struct ClassRegistration {
  const ClassDescriptor* descriptor;
  CreateFunction create;
  uintptr_t reserved;
};
using ClassList = std::vector<ClassRegistration>;

// Enumerations: name -> (kind 2, function giving the member list).
struct VarChooser {
  const char* name;
  int64_t value;
  const char* description;
};
using VarChooserList = std::vector<VarChooser>;
using EnumerationGetter = const VarChooserList& (*)();
using EnumerationMap = std::map<std::string, std::pair<int32_t, EnumerationGetter>>;

// Exceptions: name -> function giving the exception type (borrowed).
using ExceptionGetter = PyObject* (*)();
using ExceptionMap = std::map<std::string, ExceptionGetter>;

}  // namespace Ve

// The byte position of a field from the start of the class, for member
// descriptors. Script classes are not standard-layout (they have virtual
// bases' tables), where offsetof is only conditionally supported; GCC and
// Clang compute it as expected for non-virtual inheritance.
#define VELL_FIELD_POSITION(Class, field)                                   \
  ([]() -> size_t {                                                         \
    _Pragma("GCC diagnostic push")                                          \
    _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")                \
    return offsetof(Class, field);                                          \
    _Pragma("GCC diagnostic pop")                                           \
  }())
