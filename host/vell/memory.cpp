#include "vell/memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

namespace {

// Counted without the registry's lock: a teardown frees thousands of blocks
// while the script thread allocates, and one lock for both made the script
// thread wait behind every free of every teardown thread.
struct Counters {
  std::atomic<uint64_t> liveBlocks{0};
  std::atomic<uint64_t> liveBytes{0};
  std::atomic<uint64_t> peakBytes{0};
  std::atomic<uint64_t> allocations{0};

  // The live bytes after the block.
  uint64_t Add(uint64_t bytes) {
    liveBlocks.fetch_add(1, std::memory_order_relaxed);
    allocations.fetch_add(1, std::memory_order_relaxed);
    return liveBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  }
  // Kept per tag only: nothing reads a peak of the total.
  void RaisePeak(uint64_t live) {
    uint64_t peak = peakBytes.load(std::memory_order_relaxed);
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
  }
  void Remove(uint64_t bytes) {
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    liveBytes.fetch_sub(bytes, std::memory_order_relaxed);
  }
  vell::TagUsage Read() const {
    vell::TagUsage u;
    u.liveBlocks = liveBlocks.load(std::memory_order_relaxed);
    u.liveBytes = liveBytes.load(std::memory_order_relaxed);
    u.peakBytes = peakBytes.load(std::memory_order_relaxed);
    u.totalAllocations = allocations.load(std::memory_order_relaxed);
    return u;
  }
};

struct TagEntry {
  std::string name;
  Counters usage;
};

// The header sits in front of each block; 32 bytes keeps the payload aligned.
struct alignas(32) BlockHeader {
  TagEntry* tag;
  size_t bytes;
  size_t mapped;  // the length mapped for it; 0: from the C library's heap
};

// Blocks from here up (picture pools, demuxer buffers) are mapped on their
// own rather than taken from the C library's heap. A player is made on the
// script thread and freed on a teardown thread: from the heap, those frees
// took the heap's lock and gave memory back to the system under it, and
// the script thread, allocating from the same heap, waited for them.
// Under a sanitizer every block goes to the sanitizer's allocator, which
// takes the C library's place: AddressSanitizer keeps its redzones there,
// and ThreadSanitizer would otherwise clear its shadow of each mapping anew.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELL_SANITIZED 1
#endif
#endif
#ifdef VELL_SANITIZED
constexpr size_t kMappedBlockBytes = SIZE_MAX;
#else
constexpr size_t kMappedBlockBytes = size_t{128} << 10;
#endif

void* AllocateRaw(size_t total, size_t* mapped) {
  *mapped = 0;
  if (total < kMappedBlockBytes) return std::aligned_alloc(32, total);
  void* raw = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  *mapped = total;
  return raw;
}

void FreeRaw(void* raw, size_t mapped) {
  if (mapped) {
    munmap(raw, mapped);
  } else {
    std::free(raw);
  }
}
static_assert(sizeof(BlockHeader) == 32, "header must preserve 32-byte alignment");

struct Registry {
  std::mutex mutex;  // guards the tags and the failure switches
  // Looked up by text, not by address: containers copy their names into
  // themselves, so a cache by address would grow with every container made.
  std::map<std::string, TagEntry*, std::less<>> byName;  // entries are never freed
  Counters total;
  uint64_t failCountdown = 0;  // 0: off
  std::string failTag;
  bool failTagSet = false;
};

Registry& R() {
  static Registry* registry = new Registry;  // lives past static destruction
  return *registry;
}

TagEntry* FindTag(Registry& r, const char* tag) {
  auto hit = r.byName.find(std::string_view(tag));
  if (hit != r.byName.end()) return hit->second;
  auto* entry = new TagEntry;
  entry->name = tag;
  r.byName.emplace(entry->name, entry);
  return entry;
}

}  // namespace

void* KIVMallocWithTracking(size_t bytes, const char* tag, const char* /*source*/, int /*line*/) {
  if (!tag) tag = "(untagged)";
  if (bytes > SIZE_MAX - sizeof(BlockHeader) - 31) return nullptr;
  size_t total = (sizeof(BlockHeader) + bytes + 31) & ~size_t(31);
  // The C library's allocator has locks of its own; taking it under the
  // registry's lock would make every thread wait for the slowest allocation
  // of any other (a new block of megabytes maps fresh memory).
  size_t mapped = 0;
  void* raw = AllocateRaw(total, &mapped);
  if (!raw) return nullptr;
  Registry& r = R();
  TagEntry* entry;
  {
    std::unique_lock<std::mutex> lock(r.mutex);
    if ((r.failCountdown != 0 && --r.failCountdown == 0) || (r.failTagSet && r.failTag == tag)) {
      lock.unlock();
      FreeRaw(raw, mapped);
      return nullptr;
    }
    entry = FindTag(r, tag);
  }
  auto* header = static_cast<BlockHeader*>(raw);
  header->tag = entry;
  header->bytes = bytes;
  header->mapped = mapped;
  entry->usage.RaisePeak(entry->usage.Add(bytes));
  r.total.Add(bytes);
  return header + 1;
}

void KIVFreeWithTracking(void* block) {
  if (!block) return;
  auto* header = static_cast<BlockHeader*>(block) - 1;
  header->tag->usage.Remove(header->bytes);
  R().total.Remove(header->bytes);
  FreeRaw(header, header->mapped);
}

namespace vell {

TagUsage GetTagUsage(const char* tag) {
  Registry& r = R();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.byName.find(tag);
  return it == r.byName.end() ? TagUsage{} : it->second->usage.Read();
}

uint64_t GetTotalLiveBytes() { return R().total.liveBytes.load(std::memory_order_relaxed); }

uint64_t GetTotalLiveBlocks() { return R().total.liveBlocks.load(std::memory_order_relaxed); }

uint64_t GetTotalAllocations() { return R().total.allocations.load(std::memory_order_relaxed); }

std::map<std::string, TagUsage> AllTagUsage() {
  Registry& r = R();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::map<std::string, TagUsage> all;
  for (auto& [name, entry] : r.byName) all.emplace(name, entry->usage.Read());
  return all;
}

std::string MemoryReport() {
  Registry& r = R();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::ostringstream out;
  for (auto& [name, entry] : r.byName) {
    const TagUsage u = entry->usage.Read();
    out << name << " live=" << u.liveBytes << " blocks=" << u.liveBlocks << " peak=" << u.peakBytes
        << " allocs=" << u.totalAllocations << "\n";
  }
  return out.str();
}

void FailNthAllocation(uint64_t n) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().failCountdown = n;
}

void FailAllocationsWithTag(const char* tag) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().failTag = tag;
  R().failTagSet = true;
}

void ClearAllocationFailures() {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().failCountdown = 0;
  R().failTagSet = false;
  R().failTag.clear();
}

}  // namespace vell
