// How the engine makes its own classes (textures, streams) engine objects.
// Modules build their script classes with adapters of their own; the
// engine's classes need no more than a count, the registry's interface table
// and a list of weak references, so one class does it all. Script thread
// only, as every object of the object model.
#pragma once

#include <new>
#include <vector>

#include "vell/object_model.h"

// T derives from its interfaces (IRoot first) and supplies
//   static const Ve::ClassDescriptor& Descriptor();
template <class T>
class VellEngineObject final : public T, public IWeakObject {
 public:
  VellEngineObject() { VeClasses->CountInstance(Root(), +1, 0); }
  ~VellEngineObject() { VeClasses->CountInstance(Root(), -1, 0); }
  VellEngineObject(const VellEngineObject&) = delete;
  VellEngineObject& operator=(const VellEngineObject&) = delete;

  const Ve::ClassDescriptor* GetClassDescriptor() override { return &T::Descriptor(); }
  bool QueryInterface(const Ve::IID& iid, void** out, int flag) override {
    if (iid == Ve::IID_IWeakObject) {
      *out = static_cast<IWeakObject*>(this);
      AddRef();
      return true;
    }
    return VeClasses->QueryInterface(Root(), iid, out, &T::Descriptor(), flag);
  }
  void AddRef() override { ++m_count; }
  // The weak references hear of the end while the object is still whole;
  // one that takes a reference meanwhile keeps the object alive.
  void Release() override {
    if (--m_count != 0) return;
    m_count = 1;
    while (!m_weakRefs.empty()) {
      IWeakRef* ref = m_weakRefs.back();
      m_weakRefs.pop_back();
      ref->OnTargetDestroyed(this);
    }
    if (--m_count == 0) Destroy();
  }
  int32_t ReservedQuery() override { return 0; }
  int32_t GetRefCount() override { return m_count; }
  IRoot* GetRoot() override { return Root(); }
  void Destroy() override {
    this->~VellEngineObject();
    VellInternalFreeObject(this);
  }

  bool AddWeakRef(IWeakRef* ref) override {
    try {
      m_weakRefs.push_back(ref);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  void RemoveWeakRef(IWeakRef* ref) override {
    for (auto it = m_weakRefs.begin(); it != m_weakRefs.end(); ++it) {
      if (*it == ref) {
        m_weakRefs.erase(it);
        return;
      }
    }
  }

  // The create function of T's Ve::ClassRegistration: an instance that
  // answers `iid`, or false (and none).
  static bool Create(const Ve::IID& iid, void** out) {
    *out = nullptr;
    void* storage = VellInternalCreate(sizeof(VellEngineObject), T::Descriptor().clsid.name);
    if (!storage) return false;
    auto* object = new (storage) VellEngineObject();
    const bool found = object->QueryInterface(iid, out, 0);
    object->Release();
    return found;
  }

 private:
  IRoot* Root() { return static_cast<IRoot*>(static_cast<T*>(this)); }

  int32_t m_count = 1;
  std::vector<IWeakRef*> m_weakRefs;
};
