// Stand-in for a chain command: fd_report FILE writes what its open descriptors are.
//
// One line per entry of /proc/self/fd: the descriptor number, a TAB and what
// it refers to (the link's target). On a system without /proc the file stays
// empty. The descriptor of the directory listing itself is among them.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace fs = std::filesystem;
  std::error_code error;
  std::string report;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    fs::path target = fs::read_symlink(entry.path(), link_error);
    report += entry.path().filename().string() + "\t" + target.string() + "\n";
  }
  std::ofstream(argv[1], std::ios::binary | std::ios::trunc) << report;
  return 0;
}
