// What every fuzz target uses (fuzz/ only): properties reported to the failure
// handler, a scratch directory, the process set up as the program runs it.
#ifndef ZELTAR_FUZZ_FUZZ_SUPPORT_H_
#define ZELTAR_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeltar::fuzz {

// Reports a broken property to the failure handler; gives false so that a
// target can stop there.
bool Check(bool holds, const char* what);

// A file `name` in a directory of this process, removed at exit.
std::string ScratchFile(const char* name);

// Sets the process up as the program runs (locale, OEM code page), once.
void InitOnce();

void WriteFile(const std::string& path, std::string_view bytes);

// Up to `count` bytes of the file at `offset` (fewer at its end).
std::string ReadRange(const std::string& path, std::uint64_t offset, std::size_t count);

std::string_view Text(const std::uint8_t* data, std::size_t size);

}  // namespace zeltar::fuzz

#endif  // ZELTAR_FUZZ_FUZZ_SUPPORT_H_
