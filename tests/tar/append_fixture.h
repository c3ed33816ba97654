// The fixture of the append tests: a scratch directory for the archive and its sources.
#ifndef ZELTAR_TESTS_TAR_APPEND_FIXTURE_H_
#define ZELTAR_TESTS_TAR_APPEND_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/test_support.h"

namespace zeltar {

class AppendTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return dir_.File(name); }
  testing::ScratchDir dir_;
};

}  // namespace zeltar

#endif  // ZELTAR_TESTS_TAR_APPEND_FIXTURE_H_
