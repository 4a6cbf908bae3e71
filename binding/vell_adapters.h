// The layers that make a plain script class T an engine object. T derives
// from its script interfaces (whose primary base is IRoot) and supplies
//   static const Ve::ClassDescriptor& Descriptor();
// plus its own behaviour; the layers add, from the inside out:
//   VellWeakAdapter<T>  IWeakObject and the list of weak references
//   RootQIImpl<...>     QueryInterface through the class registry, GetRoot
//   RootRefLock<...>    the reference count, instance counting, Destroy
//   RootRefLockWR<T>    the class instantiated: answers IWeakObject itself
//                       and tells weak references before the object dies
// Script thread only: the count and the list take no lock.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "runtime/trackable_container.h"
#include "vell/object_model.h"

template <class T>
class VellWeakAdapter : public T, public IWeakObject {
 public:
  using ScriptClass = T;

  template <class... Args>
  explicit VellWeakAdapter(Args&&... args) : T(std::forward<Args>(args)...) {}

  // The IWeakObject side answers for the whole object.
  const Ve::ClassDescriptor* GetClassDescriptor() override { return &T::Descriptor(); }

  // False (and nothing remembered) when the list cannot grow.
  bool AddWeakRef(IWeakRef* ref) override { return m_weakRefSite.mRefs.TryPushBack(ref); }
  void RemoveWeakRef(IWeakRef* ref) override {
    auto& refs = m_weakRefSite.mRefs;
    for (auto it = refs.begin(); it != refs.end(); ++it) {
      if (*it == ref) {
        refs.erase(it);  // later entries move down, in order
        return;
      }
    }
  }

 protected:
  struct WeakRefSite {
    TrackableContainer<IWeakRef*> mRefs{"WeakRefSite/mRefs"};
  };
  WeakRefSite m_weakRefSite;
};

template <class Base>
class RootQIImpl : public Base {
 public:
  template <class... Args>
  explicit RootQIImpl(Args&&... args) : Base(std::forward<Args>(args)...) {}

  bool QueryInterface(const Ve::IID& iid, void** out, int flag) override {
    return VeClasses->QueryInterface(GetRoot(), iid, out, &Base::ScriptClass::Descriptor(), flag);
  }
  // The root is T's own IRoot, at the start of the object.
  IRoot* GetRoot() override {
    return static_cast<IRoot*>(static_cast<typename Base::ScriptClass*>(this));
  }
};

template <class Base>
class RootRefLock : public Base {
 public:
  template <class... Args>
  explicit RootRefLock(Args&&... args) : Base(std::forward<Args>(args)...) {
    m_refCount = 0;
    VeClasses->CountInstance(this->GetRoot(), +1, 0);
    m_refCount = 1;
  }
  // Runs before T's destructor.
  virtual ~RootRefLock() { VeClasses->CountInstance(this->GetRoot(), -1, 0); }

  RootRefLock(const RootRefLock&) = delete;
  RootRefLock& operator=(const RootRefLock&) = delete;

  void AddRef() override { m_refCount += 1; }
  void Release() override {
    m_refCount -= 1;
    if (m_refCount == 0) FinalRelease();
  }
  int32_t ReservedQuery() override { return 0; }
  int32_t GetRefCount() override { return m_refCount; }
  void Destroy() override {
    void* storage = dynamic_cast<void*>(this);  // the start of the complete object
    this->~RootRefLock();
    VellInternalFreeObject(storage);
  }
  virtual void FinalRelease() { Destroy(); }

 protected:
  int32_t m_refCount;  // script thread only
};

template <class T>
class RootRefLockWR final : public RootRefLock<RootQIImpl<VellWeakAdapter<T>>> {
  using Base = RootRefLock<RootQIImpl<VellWeakAdapter<T>>>;

 public:
  template <class... Args>
  explicit RootRefLockWR(Args&&... args) : Base(std::forward<Args>(args)...) {}

  bool QueryInterface(const Ve::IID& iid, void** out, int flag) override {
    if (iid == Ve::IID_IWeakObject) {
      *out = static_cast<IWeakObject*>(this);
      this->AddRef();
      return true;
    }
    return Base::QueryInterface(iid, out, flag);
  }

  // Weak references are told in reverse order of registration, each once,
  // while the object still holds a count of 1; one registered meanwhile is
  // told as well, and a party that took a reference keeps the object alive.
  void Release() override {
    this->m_refCount -= 1;
    if (this->m_refCount != 0) return;
    auto& refs = this->m_weakRefSite.mRefs;
    for (;;) {
      if (refs.empty()) {
        this->FinalRelease();
        return;
      }
      this->m_refCount = 1;
      while (!refs.empty()) {
        IWeakRef* ref = refs.back();
        refs.pop_back();
        ref->OnTargetDestroyed(static_cast<IWeakObject*>(this));
      }
      this->m_refCount -= 1;
      if (this->m_refCount != 0) return;
    }
  }
};

// Makes an instance holding one reference (the caller's), or null when the
// engine refused the storage. An exception from T's constructor gives the
// storage back and continues.
template <class T, class... Args>
RootRefLockWR<T>* VellNewObject(Args&&... args) {
  using Object = RootRefLockWR<T>;
  void* storage = VellInternalCreate(sizeof(Object), T::Descriptor().clsid.name);
  if (!storage) return nullptr;
  try {
    return new (storage) Object(std::forward<Args>(args)...);
  } catch (...) {
    VellInternalFreeObject(storage);
    throw;
  }
}

// The create function of a class, for its Ve::ClassRegistration: creates,
// asks for `iid` and drops the creation reference, so an object without that
// interface is destroyed at once.
template <class T>
bool VellCreateInstance(const Ve::IID& iid, void** out) {
  *out = nullptr;
  RootRefLockWR<T>* object = VellNewObject<T>();
  if (!object) return false;
  bool found = object->QueryInterface(iid, out, 0);
  object->Release();
  return found;
}
