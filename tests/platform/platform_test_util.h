// Small helpers for the platform tests: names as UTF-16, helper programs, a
// file read through the layer.
#ifndef ZELTAR_TESTS_PLATFORM_PLATFORM_TEST_UTIL_H_
#define ZELTAR_TESTS_PLATFORM_PLATFORM_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <filesystem>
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

// The bytes of `name` read through the layer (at most 64), or "<missing>".
inline std::string ReadThroughLayer(const std::u16string& name) {
  FileHandle file;
  if (!OpenFile(name, Access::kRead, Share::kRead, Disposition::kOpenExisting, &file).ok()) {
    return "<missing>";
  }
  std::string text(64, '\0');
  std::size_t got = 0;
  EXPECT_TRUE(ReadFile(file, text.data(), text.size(), &got).ok());
  CloseFile(file);
  text.resize(got);
  return text;
}

}  // namespace zeltar::platform::testing

#endif  // ZELTAR_TESTS_PLATFORM_PLATFORM_TEST_UTIL_H_
