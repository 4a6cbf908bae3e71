// A reference that does not keep its target alive and becomes empty when
// the target dies. The target must answer IWeakObject (every object made by
// the adapters does); a target that does not leaves the reference empty.
// Script thread only.
#pragma once

#include "vell/object_model.h"

class VellWeakRefBase : public IWeakRef {
 public:
  void OnTargetDestroyed(IWeakObject*) override { m_target = nullptr; }

 protected:
  VellWeakRefBase() = default;
  ~VellWeakRefBase() = default;

  void SetRoot(IRoot* target) {
    if (m_target) {
      void* answer = nullptr;
      if (m_target->QueryInterface(Ve::IID_IWeakObject, &answer, 1)) {
        auto* weak = static_cast<IWeakObject*>(answer);
        weak->RemoveWeakRef(this);
        weak->Release();
      }
    }
    m_target = nullptr;
    if (target) {
      void* answer = nullptr;
      if (target->QueryInterface(Ve::IID_IWeakObject, &answer, 1)) {
        auto* weak = static_cast<IWeakObject*>(answer);
        // Bound only when remembered, so a live target always lists us.
        if (weak->AddWeakRef(this)) m_target = target;
        weak->Release();
      }
    }
  }

  IRoot* m_target = nullptr;  // not counted; null when empty
};

template <class T>
class VellWeakRef : public VellWeakRefBase {
 public:
  VellWeakRef() = default;
  explicit VellWeakRef(T* target) { Set(target); }
  VellWeakRef(const VellWeakRef& other) : VellWeakRefBase() { Set(other.Get()); }
  VellWeakRef& operator=(const VellWeakRef& other) {
    Set(other.Get());
    return *this;
  }
  VellWeakRef& operator=(T* target) {
    Set(target);
    return *this;
  }
  ~VellWeakRef() { Set(nullptr); }

  void Set(T* target) { SetRoot(target ? static_cast<IRoot*>(target) : nullptr); }
  // The target without a reference, or null.
  T* Get() const { return static_cast<T*>(m_target); }
  // A counted pointer to the target (the caller releases it), or null.
  T* Lock() const {
    if (!m_target) return nullptr;
    m_target->AddRef();
    return Get();
  }
};
