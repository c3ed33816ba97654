// Test-only front end: tar_append ARCHIVE LINE [LINE...] appends one entry per line.
#include <cstdio>

#include "platform/platform.h"
#include "tar/append.h"
#include "text/conversion.h"

int main(int argc, char** argv) {
  zeltar::platform::InitProcess(argc, argv);
  zeltar::SelectOemCodePage();  // the code page the program converts names with
  if (argc < 3) {
    std::fprintf(stderr, "usage: tar_append ARCHIVE LINE [LINE...]\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) zeltar::AppendTarEntry(argv[1], argv[i]);
  return 0;
}
