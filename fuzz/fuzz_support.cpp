// What every fuzz target uses: the failure handler, a scratch directory, the
// process set up as the program runs, and whole-file helpers.
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "fuzz_targets.h"
#include "platform/platform.h"
#include "text/conversion.h"

namespace zeltar::fuzz {
namespace {

namespace fs = std::filesystem;

void AbortOnFailure(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

FailureHandler g_failure = AbortOnFailure;

// A directory of this process for the files the targets read, removed at exit.
class Scratch {
 public:
  Scratch() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("zeltar-fuzz-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

const Scratch& TheScratch() {
  static const Scratch scratch;
  return scratch;
}

}  // namespace

void SetFailureHandler(FailureHandler handler) { g_failure = handler ? handler : AbortOnFailure; }

bool Check(bool holds, const char* what) {
  if (!holds) g_failure(what);
  return holds;
}

std::string ScratchFile(const char* name) { return TheScratch().File(name); }

void InitOnce() {
  static const bool done = [] {
    // The code pages follow the locale: the properties below hold for the
    // single-byte code pages of a Latin-1 locale (1252 and 437), whatever the
    // shell that starts the fuzzer sets.
    platform::SetEnvironmentValue(u"LC_ALL", u"xx_ZZ.ISO-8859-1");
    SelectOemCodePage();  // as the program runs: every name converted with the OEM code page
    return true;
  }();
  (void)done;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadRange(const std::string& path, std::uint64_t offset, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace zeltar::fuzz
