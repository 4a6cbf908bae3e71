// A growable array whose blocks come from tracked memory under a name.
// Not thread-safe; each owner guards its container itself.
#pragma once

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "runtime/kiv_host.h"

template <class T>
class KivTrackingAllocator {
 public:
  using value_type = T;

  explicit KivTrackingAllocator(const char* name) {
    std::strncpy(m_name, name, sizeof m_name - 1);
    m_name[sizeof m_name - 1] = '\0';
  }
  template <class U>
  KivTrackingAllocator(const KivTrackingAllocator<U>& other) {
    std::memcpy(m_name, other.Name(), sizeof m_name);
  }

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* block = KIVMallocWithTracking(n * sizeof(T), m_name, "TrackableContainer", 54);
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) { KIVFreeWithTracking(block); }

  const char* Name() const { return m_name; }
  template <class U>
  bool operator==(const KivTrackingAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const KivTrackingAllocator<U>&) const { return false; }

 private:
  char m_name[64];  // at most 63 characters of the name are kept
};

// The standard growable array over tracked memory. Growth can fail (the
// allocator's failure switch, or plain exhaustion); TryPushBack turns that
// into a result, which is how the module appends.
template <class T>
class TrackableContainer : public std::vector<T, KivTrackingAllocator<T>> {
  using Base = std::vector<T, KivTrackingAllocator<T>>;

 public:
  explicit TrackableContainer(const char* name) : Base(KivTrackingAllocator<T>(name)) {}

  bool TryPushBack(const T& value) {
    try {
      this->push_back(value);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
};
