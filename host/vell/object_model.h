// The engine's object model: every script-visible object is an IRoot,
// reference counted, answering interface queries, counted per class by the
// class registry (VeClasses) and able to carry weak references.
//
// Everything here runs on the script thread (the one holding the Python
// interpreter lock): counts are plain integers and the registry takes no
// lock. Worker threads never take or drop references to these objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "vell/records.h"

// Slots in this order. A class answers GetClassDescriptor itself; the rest
// comes from what makes it an engine object (VellEngineObject for the
// engine's own classes, a module's adapters for its script classes).
struct IRoot {
  virtual const Ve::ClassDescriptor* GetClassDescriptor() = 0;
  // True and a counted pointer to the interface in *out, or false (and *out
  // null). The flag is passed on to the registry; 1 marks the object
  // model's own internal queries (weak reference bookkeeping).
  virtual bool QueryInterface(const Ve::IID& iid, void** out, int flag) = 0;
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  virtual int32_t ReservedQuery() = 0;  // 0
  virtual int32_t GetRefCount() = 0;
  // The object's own root pointer: the same for every interface of the object.
  virtual IRoot* GetRoot() = 0;
  // Runs the destructor and gives the storage back; only FinalRelease calls it.
  virtual void Destroy() = 0;

 protected:
  ~IRoot() = default;
};

// Objects that script may tell that something they depend on has changed.
struct INotify : IRoot {
  virtual bool Notify() = 0;

 protected:
  ~INotify() = default;
};

struct IWeakObject;

// Told once, just before its target dies; it must forget the target.
struct IWeakRef {
  virtual void OnTargetDestroyed(IWeakObject* object) = 0;

 protected:
  ~IWeakRef() = default;
};

struct IWeakObject : IRoot {
  // False when the reference could not be remembered (no memory for the
  // list); the caller must then not treat the object as its target.
  virtual bool AddWeakRef(IWeakRef* ref) = 0;
  virtual void RemoveWeakRef(IWeakRef* ref) = 0;

 protected:
  ~IWeakObject() = default;
};

// The class registry.
struct IVellClasses {
  // Remembers the classes of a module (called at import). A class already
  // known by its Clsid keeps its first registration.
  virtual bool RegisterClasses(const Ve::ClassList& classes) = 0;
  // Answers from the descriptor's interface list: true and a counted pointer
  // (root + the entry's offset) when `iid` is listed, else false.
  virtual bool QueryInterface(IRoot* object, const Ve::IID& iid, void** out,
                              const Ve::ClassDescriptor* descriptor, int flag) = 0;
  // Live instances of the object's class change by `delta` (+1 or -1).
  virtual void CountInstance(IRoot* object, int32_t delta, int flag) = 0;
  // The registration of a class, or null when none was registered.
  virtual const Ve::ClassRegistration* FindClass(const Ve::Clsid& clsid) = 0;

 protected:
  ~IVellClasses() = default;
};

extern IVellClasses* const VeClasses;

// Storage for one instance, from tracked memory under the class's name as
// tag (so tests can refuse it with vell::FailAllocationsWithTag). Null when
// refused; the caller then constructs nothing.
void* VellInternalCreate(size_t bytes, const char* className);
void VellInternalFreeObject(void* storage);

namespace vell {

// Live instances of a class by its name; 0 for a class never seen.
int64_t CountInstances(const char* className);
// Every class that ever had an instance, with its live count.
std::map<std::string, int64_t> InstanceCounts();
// Registry interface queries answered since start (found or not).
uint64_t RegistryQueryCount();
// True when the last VellInternalCreate on this thread was refused storage.
bool LastCreateWasRefused();

}  // namespace vell
