// Replays every fuzz target over its seed corpus and its regression inputs, without libFuzzer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "support/test_support.h"

namespace zeltar {
namespace fuzz {
// Stands in the namespace of FuzzTarget because googletest looks for it there.
void PrintTo(const FuzzTarget& target, std::ostream* out) { *out << target.name; }
}  // namespace fuzz

namespace {

namespace fs = std::filesystem;

// Records a failure without ending the test, so the remaining inputs still run; the trace set for
// each file tells which input it was.
void FailTest(const char* what) { ADD_FAILURE() << "fuzz property failed: " << what; }

class FuzzReplay : public ::testing::TestWithParam<fuzz::FuzzTarget> {};

TEST_P(FuzzReplay, CorpusAndRegressionsKeepEveryProperty) {
  const fuzz::FuzzTarget& target = GetParam();
  // The handler stays set beyond this test unless it is cleared, hence the reset after the loop.
  fuzz::SetFailureHandler(FailTest);
  const fs::path root = fs::path(ZELTAR_TEST_SOURCE_DIR).parent_path() / "fuzz";
  int inputs = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path folder = root / kind / target.name;
    // A target may lack one of the two folders, and directory_iterator would throw on a missing
    // one.
    if (!fs::is_directory(folder)) continue;
    for (const fs::directory_entry& file : fs::directory_iterator(folder)) {
      if (!file.is_regular_file() || file.path().filename() == ".gitkeep") continue;
      SCOPED_TRACE(file.path().string());
      const std::string bytes = testing::ReadWholeFile(file.path());
      target.entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++inputs;
    }
  }
  fuzz::SetFailureHandler(nullptr);
  // Without this count, a wrong path or an empty corpus would pass with nothing replayed.
  EXPECT_GT(inputs, 0) << "no seed inputs for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(fuzz::kFuzzTargets),
                         [](const ::testing::TestParamInfo<fuzz::FuzzTarget>& info) {
                           // googletest accepts only letters, digits and underscores here, and
                           // each name must be unique.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zeltar
