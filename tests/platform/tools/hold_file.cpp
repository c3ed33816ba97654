// Test helper: opens a file through the platform layer and holds it while a marker file exists.
//
// hold_file FILE ACCESS SHARE STATUS MARKER
//   ACCESS is "r" or "rw", SHARE "none", "r" or "rw". Writes "ok" or "error N"
//   (N the layer's error value) to STATUS, then waits while MARKER exists, closes
//   the file and ends. A missing MARKER makes it end right after reporting.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace platform = zeltar::platform;

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string access = argv[2], share = argv[3];
  const std::filesystem::path status_path = argv[4], marker = argv[5];
  platform::FileHandle file;
  const platform::Status status =
      platform::OpenFile(std::filesystem::path(argv[1]).u16string(),
                         access == "rw" ? platform::Access::kReadWrite : platform::Access::kRead,
                         share == "none" ? platform::Share::kNone
                         : share == "r"  ? platform::Share::kRead
                                         : platform::Share::kReadWrite,
                         platform::Disposition::kOpenExisting, &file);
  {
    // Written under another name and renamed, so the test never reads half a line.
    std::filesystem::path partial = status_path;
    partial += ".part";
    std::ofstream out(partial);
    out << (status.ok() ? std::string("ok")
                        : "error " + std::to_string(static_cast<int>(status.error)))
        << "\n";
    out.close();
    std::filesystem::rename(partial, status_path);
  }
  while (std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  platform::CloseFile(file);
  return 0;
}
