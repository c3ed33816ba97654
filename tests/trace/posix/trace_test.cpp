// The trace on a FIFO of the POSIX backend: refused at once, never waited for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "text/conversion.h"
#include "trace/trace.h"

namespace zeltar {
namespace {

// Without a reader, a blocking open for writing would wait forever; with one,
// the lines would go to whoever reads. Neither may happen.
TEST(PosixStartTraceTest, FifoLeavesTheTraceOff) {
  testing::ScratchDir dir;
  const std::string fifo = dir.File("trace.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "with a reader" : "without a reader");
    const int fd = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    StartTrace(BytesToWide(fifo));
    EXPECT_FALSE(TraceEnabled());
    TraceEvent("step", "details");
    EndTrace(0);
    if (reader) {
      char byte;
      EXPECT_EQ(::read(fd, &byte, 1), 0) << "nothing written";  // no writer left: end of data
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace zeltar
