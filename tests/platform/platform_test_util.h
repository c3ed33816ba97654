// Small helpers for the platform tests: names as UTF-16, helper programs, environment.
#ifndef ZELTAR_TESTS_PLATFORM_PLATFORM_TEST_UTIL_H_
#define ZELTAR_TESTS_PLATFORM_PLATFORM_TEST_UTIL_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zeltar::platform::testing {

inline std::u16string Wide(const std::filesystem::path& path) { return path.u16string(); }

// The file of helper program `name` (built into ZELTAR_TOOLS_DIR).
inline std::filesystem::path ToolFile(std::string_view name) {
  std::filesystem::path file = std::filesystem::path(ZELTAR_TOOLS_DIR) / name;
  if (BackendName() == "win32") file += ".exe";
  return file;
}

// A path as the platform layer should be handed it: the build names its folders
// by Unix paths, which Wine shows as drive Z:.
inline std::u16string LayerPath(const std::filesystem::path& path) {
  std::u16string text = path.u16string();
  if (BackendName() == "win32") {
    for (char16_t& unit : text) {
      if (unit == u'/') unit = u'\\';
    }
    if (text.starts_with(u"\\")) text = u"Z:" + text;
  }
  return text;
}

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::u16string name, std::optional<std::u16string> value)
      : name_(std::move(name)), saved_(GetEnvironmentValue(name_)) {
    had_value_ = !saved_.empty();
    Apply(value);
  }
  ~ScopedEnvironment() { Apply(had_value_ ? std::optional(saved_) : std::nullopt); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void Apply(const std::optional<std::u16string>& value) {
    SetEnvironmentValue(name_, value.value_or(u""), !value.has_value());
  }
  std::u16string name_;
  std::u16string saved_;
  bool had_value_ = false;
};

}  // namespace zeltar::platform::testing

#endif  // ZELTAR_TESTS_PLATFORM_PLATFORM_TEST_UTIL_H_
