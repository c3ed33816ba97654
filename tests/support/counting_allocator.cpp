// Counting replacements of the global operator new and delete.
#include "support/counting_allocator.h"

#include <cstdlib>
#include <new>

namespace zeltar::testing {
namespace {

thread_local std::size_t bytes_allocated = 0;
thread_local std::size_t allocations = 0;

void* Allocate(std::size_t size) {
  bytes_allocated += size;
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

std::size_t BytesAllocatedSoFar() { return bytes_allocated; }

std::size_t AllocationsSoFar() { return allocations; }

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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
