// The built-in code pages 437 and 1252 against the C library's iconv tables (POSIX only).
#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/platform_test_util.h"
#include "support/scoped_state.h"

namespace zeltar::platform {
namespace {

using zeltar::testing::ScopedEnvironment;

// One conversion through iconv; nullopt where iconv has no mapping.
std::optional<std::string> Iconv(const char* to, const char* from, std::string_view in) {
  iconv_t converter = iconv_open(to, from);
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "iconv cannot convert " << from << " to " << to;
    return std::nullopt;
  }
  std::string input(in);
  char out[16];
  char* in_ptr = input.data();
  char* out_ptr = out;
  std::size_t in_left = input.size(), out_left = sizeof out;
  const std::size_t result = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(converter);
  if (result == static_cast<std::size_t>(-1) || result > 0)
    return std::nullopt;  // none, or not exact
  return std::string(out, sizeof out - out_left);
}

std::string Utf16Bytes(char16_t unit) {
  return std::string{static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
}

struct TableCase {
  const char16_t* number;
  std::uint32_t value;
  const char* iconv_name;
  CodePage code_page;
};

// Every byte decodes as iconv decodes it; the bytes iconv leaves undefined
// keep their value (as Windows does). Every UTF-16 code unit encodes as iconv
// encodes it, or to "?" where iconv has no byte for it, except those
// undefined bytes' own code points, which come back to their byte.
TEST(BuiltInCodePageTest, SameAsIconvBothWays) {
  const TableCase cases[] = {{u"437", 437, "CP437", CodePage::kOem},
                             {u"1252", 1252, "CP1252", CodePage::kAnsi}};
  ScopedEnvironment all(u"LC_ALL", u"C");
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.iconv_name);
    ScopedEnvironment ansi(u"ZELTAR_ANSI_CP", c.number), oem(u"ZELTAR_OEM_CP", c.number);
    ASSERT_EQ(CodePageNumber(c.code_page), c.value);
    std::u16string undefined;
    for (int value = 0; value < 256; ++value) {
      const std::string byte(1, static_cast<char>(value));
      const std::u16string ours = BytesToWide(byte, c.code_page);
      const std::optional<std::string> theirs = Iconv("UTF-16LE", c.iconv_name, byte);
      ASSERT_EQ(ours.size(), 1u) << value;
      if (theirs) {
        EXPECT_EQ(Utf16Bytes(ours[0]), *theirs) << "byte " << value;
      } else {
        EXPECT_EQ(ours[0], static_cast<char16_t>(value)) << "undefined byte " << value;
        undefined.push_back(ours[0]);
      }
    }
    EXPECT_EQ(undefined.size(), c.code_page == CodePage::kAnsi ? 5u : 0u);
    for (char32_t unit = 1; unit <= 0xFFFF; ++unit) {
      if (unit >= 0xD800 && unit <= 0xDFFF) continue;
      const auto wide = static_cast<char16_t>(unit);
      const std::optional<std::string> theirs = Iconv(c.iconv_name, "UTF-16LE", Utf16Bytes(wide));
      const bool kept = undefined.find(wide) != std::u16string::npos;
      const std::string expected =
          kept ? std::string(1, static_cast<char>(unit)) : theirs.value_or("?");
      ASSERT_EQ(WideToBytes(std::u16string(1, wide), c.code_page), expected)
          << "U+" << std::hex << static_cast<unsigned>(unit);
    }
  }
}

}  // namespace
}  // namespace zeltar::platform
