// Byte text <-> UTF-16 with the process's conversion code page, and the environment.
#include "text/conversion.h"

namespace zeltar {
namespace {

// Process-wide; switched once, early, and never back.
platform::CodePage conversion_code_page = platform::CodePage::kAnsi;

}  // namespace

platform::CodePage ConversionCodePage() { return conversion_code_page; }

void SelectOemCodePage() { conversion_code_page = platform::CodePage::kOem; }

std::u16string BytesToWide(std::string_view bytes) {
  if (bytes.empty()) return {};
  return platform::BytesToWide(bytes, conversion_code_page);
}

std::string WideToBytes(std::u16string_view wide) {
  if (wide.empty()) return {};
  return platform::WideToBytes(wide, conversion_code_page);
}

std::u16string GetEnvWide(std::string_view name) {
  if (name.empty()) return {};
  return platform::GetEnvironmentValue(BytesToWide(name));
}

std::string GetEnvText(std::string_view name) { return WideToBytes(GetEnvWide(name)); }

}  // namespace zeltar
