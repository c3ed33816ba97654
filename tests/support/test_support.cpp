// Scratch directories and whole-file I/O for the tests.
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace zeltar::testing {

// Gives each test a directory of its own and moves whole files in and out as exact bytes. The
// constructor combines a random number with a process-wide counter and retries until a directory
// is newly made, and the destructor removes the tree.
ScratchDir::ScratchDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("zeltar-test-" + std::to_string(rd()) + "-" +
                             std::to_string(counter++));
    std::error_code ec;
    // False means the name already exists or creation failed; either way the next attempt uses a
    // new name.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch directory");
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::File(std::string_view name) const { return (path_ / name).string(); }

void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes) {
  // Binary mode keeps Windows from turning LF into CR LF.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zeltar::testing
