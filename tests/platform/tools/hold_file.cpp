// Test helper: opens files through the platform layer and holds them while a marker file exists.
//
// hold_file FILE ACCESS SHARE STATUS MARKER [FILE ACCESS SHARE]...
//   ACCESS is "r" or "rw", SHARE "none", "r" or "rw": the layer's own opens.
//   Any other set of the letters r, w and d (read, write, delete) opens as
//   any program may (OpenFileAsAnyProgram), delete access and sharing
//   included. Writes one line per file, "ok" or "error N" (N the layer's error
//   value), to STATUS, then waits while MARKER exists, closes the files and
//   ends. A missing MARKER makes it end right after reporting.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace platform = zeltar::platform;

namespace {

platform::Status Open(const std::u16string& name, const std::string& access,
                      const std::string& share, platform::FileHandle* file) {
  const bool layer_access = access == "r" || access == "rw";
  const bool layer_share = share == "none" || share == "r" || share == "rw";
  if (!layer_access || !layer_share) {
    return platform::OpenFileAsAnyProgram(name, access, share, file);
  }
  return platform::OpenFile(
      name, access == "rw" ? platform::Access::kReadWrite : platform::Access::kRead,
      share == "none" ? platform::Share::kNone
      : share == "r"  ? platform::Share::kRead
                      : platform::Share::kReadWrite,
      platform::Disposition::kOpenExisting, file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 6) % 3 != 0) return 2;
  const std::filesystem::path status_path = argv[4], marker = argv[5];
  struct Held {
    const char* name;
    const char* access;
    const char* share;
  };
  std::vector<Held> wanted{{argv[1], argv[2], argv[3]}};
  for (int i = 6; i < argc; i += 3) wanted.push_back({argv[i], argv[i + 1], argv[i + 2]});
  std::vector<platform::FileHandle> files;
  std::string report;
  for (const Held& held : wanted) {
    platform::FileHandle file;
    const platform::Status status =
        Open(std::filesystem::path(held.name).u16string(), held.access, held.share, &file);
    files.push_back(file);
    report += status.ok() ? std::string("ok")
                          : "error " + std::to_string(static_cast<int>(status.error));
    report += "\n";
  }
  {
    // Written under another name and renamed, so the test never reads half a line.
    std::filesystem::path partial = status_path;
    partial += ".part";
    std::ofstream out(partial);
    out << report;
    out.close();
    std::filesystem::rename(partial, status_path);
  }
  while (std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (platform::FileHandle file : files) platform::CloseFile(file);
  return 0;
}
