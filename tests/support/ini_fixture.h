// Building INI fixture files for the configuration tests.
#ifndef ZELTAR_TESTS_SUPPORT_INI_FIXTURE_H_
#define ZELTAR_TESTS_SUPPORT_INI_FIXTURE_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace zeltar::testing {

// The lines joined into file bytes, each one ended by CR LF.
inline std::string CrlfLines(std::initializer_list<std::string_view> lines) {
  std::string bytes;
  for (std::string_view line : lines) {
    bytes += line;
    bytes += "\r\n";
  }
  return bytes;
}

}  // namespace zeltar::testing

#endif  // ZELTAR_TESTS_SUPPORT_INI_FIXTURE_H_
