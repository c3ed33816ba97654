// libFuzzer entry point for one target, chosen by ZELTAR_FUZZ_ENTRY at build time.
#include <cstddef>
#include <cstdint>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return zeltar::fuzz::ZELTAR_FUZZ_ENTRY(data, size);
}
