// Helpers shared by the tests: scratch directories and whole-file I/O.
#ifndef ZELTAR_TESTS_SUPPORT_TEST_SUPPORT_H_
#define ZELTAR_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace zeltar::testing {

// A fresh directory, removed with its contents when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // path() / name as a narrow string.
  std::string File(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadWholeFile(const std::filesystem::path& path);

}  // namespace zeltar::testing

#endif  // ZELTAR_TESTS_SUPPORT_TEST_SUPPORT_H_
