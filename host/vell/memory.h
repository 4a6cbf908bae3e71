// Tracked memory of the engine core. Any thread may call these.
//
// Every block is accounted to its tag (the owner's name): live blocks, live
// bytes and the peak of live bytes. Blocks are 32-byte aligned so that pixel
// rows placed directly behind a frame header suit SIMD loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// Returns a block of `bytes` bytes or null. The tag is copied when first seen,
// so it need not outlive the call. A request of 0 bytes still gives a block.
void* KIVMallocWithTracking(size_t bytes, const char* tag, const char* source, int line);
// Frees a block from KIVMallocWithTracking; null is ignored.
void KIVFreeWithTracking(void* block);

namespace vell {

struct TagUsage {
  uint64_t liveBlocks = 0;
  uint64_t liveBytes = 0;
  uint64_t peakBytes = 0;
  uint64_t totalAllocations = 0;  // successful allocations since start
};

TagUsage GetTagUsage(const char* tag);
uint64_t GetTotalLiveBytes();
uint64_t GetTotalLiveBlocks();
uint64_t GetTotalAllocations();
// Every tag that ever allocated, with its usage.
std::map<std::string, TagUsage> AllTagUsage();
// One line per tag that ever allocated: "tag live=B blocks=N peak=P allocs=A".
std::string MemoryReport();

// Failure switches for tests: the caller-constructs-nothing paths are only
// reachable if allocations can be made to fail on demand.
// Fails the n-th allocation from now (1 = the next one), once.
void FailNthAllocation(uint64_t n);
// Fails every allocation whose tag equals `tag` until cleared.
void FailAllocationsWithTag(const char* tag);
void ClearAllocationFailures();

}  // namespace vell
