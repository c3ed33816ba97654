// Counts the bytes and blocks that operator new hands out, so that a test can check how
// much memory a piece of code asks for (deterministically, unlike the RSS).
#ifndef ZELTAR_TESTS_SUPPORT_COUNTING_ALLOCATOR_H_
#define ZELTAR_TESTS_SUPPORT_COUNTING_ALLOCATOR_H_

#include <cstddef>

namespace zeltar::testing {

// Bytes allocated through operator new on the calling thread so far. Linking
// this file replaces the program's operator new and delete with counting ones.
std::size_t BytesAllocatedSoFar();

// Allocations made through operator new on the calling thread so far.
std::size_t AllocationsSoFar();

// The allocations a call of `work` makes on the calling thread.
template <typename Work>
std::size_t AllocationsBy(Work&& work) {
  const std::size_t before = AllocationsSoFar();
  work();
  return AllocationsSoFar() - before;
}

// The bytes a call of `work` allocates on the calling thread.
template <typename Work>
std::size_t BytesAllocatedBy(Work&& work) {
  const std::size_t before = BytesAllocatedSoFar();
  work();
  return BytesAllocatedSoFar() - before;
}

}  // namespace zeltar::testing

#endif  // ZELTAR_TESTS_SUPPORT_COUNTING_ALLOCATOR_H_
