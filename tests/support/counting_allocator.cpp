// Counting replacements of the global operator new and delete. Each block
// carries its size in front of it, so that a delete knows what it frees.
#include "support/counting_allocator.h"

#include <cstdlib>
#include <new>

namespace zeltar::testing {
namespace {

thread_local std::size_t bytes_allocated = 0;
thread_local std::size_t allocations = 0;
// Signed: a block allocated on one thread may be freed on another.
thread_local std::ptrdiff_t live_bytes = 0;
thread_local std::ptrdiff_t peak_bytes = 0;

// Room in front of each block for its size, keeping the block aligned as
// malloc's are.
constexpr std::size_t kPrefix = alignof(std::max_align_t);

void* Allocate(std::size_t size) {
  bytes_allocated += size;
  ++allocations;
  void* p = size > static_cast<std::size_t>(-1) - kPrefix ? nullptr : std::malloc(size + kPrefix);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  live_bytes += static_cast<std::ptrdiff_t>(size);
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  return static_cast<char*>(p) + kPrefix;
}

void Free(void* block) {
  if (block == nullptr) return;
  void* p = static_cast<char*>(block) - kPrefix;
  live_bytes -= static_cast<std::ptrdiff_t>(*static_cast<std::size_t*>(p));
  std::free(p);
}

}  // namespace

std::size_t BytesAllocatedSoFar() { return bytes_allocated; }

std::size_t AllocationsSoFar() { return allocations; }

std::ptrdiff_t LiveBytes() { return live_bytes; }

std::ptrdiff_t PeakBytesSinceReset() { return peak_bytes; }

void ResetPeakBytes() { peak_bytes = live_bytes; }

}  // namespace zeltar::testing

void* operator new(std::size_t size) { return zeltar::testing::Allocate(size); }
void* operator new[](std::size_t size) { return zeltar::testing::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return zeltar::testing::Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { zeltar::testing::Free(p); }
void operator delete[](void* p) noexcept { zeltar::testing::Free(p); }
void operator delete(void* p, std::size_t) noexcept { zeltar::testing::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { zeltar::testing::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { zeltar::testing::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { zeltar::testing::Free(p); }
