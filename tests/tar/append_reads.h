// Reads counted through the fault hook, for the tests of where an append
// finds the archive's end.
#ifndef ZELTAR_TESTS_TAR_APPEND_READS_H_
#define ZELTAR_TESTS_TAR_APPEND_READS_H_

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/scoped_state.h"
#include "tar/append.h"

namespace zeltar::testing {

inline platform::Fault CountReads(platform::SysOp op, platform::FileHandle, void* context) {
  if (op == platform::SysOp::kRead) ++*static_cast<int*>(context);
  return {};
}

// Reads of one append of a directory entry, which has no source: two for a
// scan from 0 over an archive of one header (the header, then its end), one
// from the remembered end. The entry must be placed.
inline int ReadsOfAppend(const std::string& archive, const std::string& name,
                         SyncMode sync = SyncMode::kEntry) {
  int reads = 0;
  ScopedFaultHook hook(CountReads, &reads);
  EXPECT_TRUE(AppendTarEntry(archive, "unused;" + name, {}, sync).placed);
  return reads;
}

}  // namespace zeltar::testing

#endif  // ZELTAR_TESTS_TAR_APPEND_READS_H_
