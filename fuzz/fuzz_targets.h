// Fuzz target bodies: plain functions, run by libFuzzer and replayed by the tests.
//
// Each takes one input and checks properties of the code under test beyond
// "does not crash"; a broken property calls the failure handler, which by
// default prints it and aborts (what libFuzzer reports as a crash).
#ifndef ZELTAR_FUZZ_FUZZ_TARGETS_H_
#define ZELTAR_FUZZ_FUZZ_TARGETS_H_

#include <cstddef>
#include <cstdint>

namespace zeltar::fuzz {

// The command-line split over the input as UTF-16 code units (little-endian pairs).
int FuzzCommandLine(const std::uint8_t* data, std::size_t size);
// The INI lookup: a section and a key from the first bytes, the rest as the file.
int FuzzIniValue(const std::uint8_t* data, std::size_t size);
// The text-line reader over the input as a file, with both sharings, against
// a model of its rules.
int FuzzTextLines(const std::uint8_t* data, std::size_t size);
// The number parse, the rounding and the decimal format.
int FuzzNumber(const std::uint8_t* data, std::size_t size);
// The scan and one append over the input as an existing archive: the bytes
// before the new header stay, the file never gets shorter, the scan always
// advances, and the next scan lands right after the new entry.
int FuzzScanAppend(const std::uint8_t* data, std::size_t size);
// The headers of the entry that a list line names (the first byte picks the
// code page on POSIX): split names join back, an extended header's records
// hold the whole name, and the scan passes exactly over what was written.
int FuzzEntryHeaders(const std::uint8_t* data, std::size_t size);

struct FuzzTarget {
  const char* name;  // the folder of its corpus and regression inputs
  int (*entry)(const std::uint8_t* data, std::size_t size);
};
inline constexpr FuzzTarget kFuzzTargets[] = {
    {"command_line", FuzzCommandLine}, {"ini_value", FuzzIniValue},
    {"text_lines", FuzzTextLines},     {"number", FuzzNumber},
    {"scan_append", FuzzScanAppend},   {"entry_headers", FuzzEntryHeaders},
};

// Called with a description when a property fails; the default aborts.
using FailureHandler = void (*)(const char* what);
void SetFailureHandler(FailureHandler handler);

}  // namespace zeltar::fuzz

#endif  // ZELTAR_FUZZ_FUZZ_TARGETS_H_
