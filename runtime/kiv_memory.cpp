/*
 * Gets a tracked block and asks Linux for large pages inside it; the hint's result is ignored, so
 * the block is returned either way.
 */
#include "runtime/kiv_memory.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

void AdviseLargePages(void* block, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  // Rounding inward keeps neighbouring memory out: 5 MiB at address 1 MiB gives 2 to 6 MiB.
  const uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (start + bytes) & ~(kLargePage - 1);
  // Refused when the kernel has large pages switched off: nothing to do then.
  if (block && end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

}  // namespace

void* KivMallocLargeBlock(size_t bytes, const char* tag, const char* source, int line) {
  void* block = KIVMallocWithTracking(bytes, tag, source, line);
  AdviseLargePages(block, bytes);
  return block;
}
