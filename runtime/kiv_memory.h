// Construction of objects and arrays in tracked memory. On a null block the
// caller constructs nothing, so KivNew returns null instead of throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "runtime/kiv_host.h"

template <class T, class... Args>
T* KivNew(const char* tag, const char* source, int line, Args&&... args) {
  void* block = KIVMallocWithTracking(sizeof(T), tag, source, line);
  if (!block) return nullptr;
  return new (block) T(std::forward<Args>(args)...);
}

// Destroys an object made by KivNew, also through a base-class pointer: the
// virtual destructor runs and the block of the complete object is freed.
template <class T>
void KivDelete(T* object) {
  if (!object) return;
  void* block;
  if constexpr (std::is_polymorphic_v<T>) {
    block = dynamic_cast<void*>(object);
  } else {
    block = object;
  }
  object->~T();
  KIVFreeWithTracking(block);
}

// Raw byte arrays owned by the caller.
inline uint8_t* KivAllocTrackedArray(size_t bytes, const char* tag) {
  return static_cast<uint8_t*>(KIVMallocWithTracking(bytes, tag, "KIVMemory", 136));
}
inline void KivFreeTrackedArray(uint8_t* array) { KIVFreeWithTracking(array); }

// A tracked block that asks the OS to back the whole large pages inside it
// with large pages (a hint, with no effect where the OS has none), given
// before anything touches it. It saves page faults and TLB misses on blocks
// that are read and written whole, but the OS then clears (and may first
// compact memory for) 2 MiB at each first touch: for the video pools it
// tripled the system time of a 4K start and doubled the wait for its first
// picture (100-160 ms to 180-500 ms) for no CPU saved, so they no longer ask.
void* KivMallocLargeBlock(size_t bytes, const char* tag, const char* source, int line);
