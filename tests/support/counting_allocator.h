// Counts the bytes and blocks that operator new hands out, and the most that are
// live at once, so that a test can check how much memory a piece of code asks
// for (deterministically, unlike the RSS).
#ifndef ZELTAR_TESTS_SUPPORT_COUNTING_ALLOCATOR_H_
#define ZELTAR_TESTS_SUPPORT_COUNTING_ALLOCATOR_H_

#include <cstddef>

namespace zeltar::testing {

// Bytes allocated through operator new on the calling thread so far. Linking
// this file replaces the program's operator new and delete with counting ones.
std::size_t BytesAllocatedSoFar();

// Allocations made through operator new on the calling thread so far.
std::size_t AllocationsSoFar();

// Bytes allocated through operator new on the calling thread and not yet
// freed there; and the most that were, since the last ResetPeakBytes.
std::ptrdiff_t LiveBytes();
std::ptrdiff_t PeakBytesSinceReset();
void ResetPeakBytes();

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

// The most bytes that a call of `work` holds at once on the calling thread,
// beyond those live when it begins (not nested).
template <typename Work>
std::size_t PeakBytesBy(Work&& work) {
  const std::ptrdiff_t before = LiveBytes();
  ResetPeakBytes();
  work();
  return static_cast<std::size_t>(PeakBytesSinceReset() - before);
}

}  // namespace zeltar::testing

#endif  // ZELTAR_TESTS_SUPPORT_COUNTING_ALLOCATOR_H_
