// Byte text of the conversion code page as UTF-8, for the tests and fuzz
// targets that check what a code page gives (no GoogleTest: the fuzz
// programs link it too).
#ifndef ZELTAR_TESTS_SUPPORT_EXACT_UTF8_H_
#define ZELTAR_TESTS_SUPPORT_EXACT_UTF8_H_

#include <optional>
#include <string>
#include <string_view>

namespace zeltar::testing {

// `bytes` in UTF-8, converted through the conversion code page; empty when the
// conversion is not exact (a byte the code page does not define, a sequence it
// rejects, or a round trip that does not give `bytes` back).
std::optional<std::string> ExactUtf8(std::string_view bytes);

}  // namespace zeltar::testing

#endif  // ZELTAR_TESTS_SUPPORT_EXACT_UTF8_H_
