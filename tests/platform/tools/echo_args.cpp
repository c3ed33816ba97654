// Test helper: records its arguments, its SIGINT disposition and its open descriptors.
//
// Writes to the file named by ZELTAR_ECHO_FILE one line per argument after the
// program name, then "sigint ignored" or "sigint default", where the system
// has it "sigxfsz ignored" or "sigxfsz default", then one line
// "fd TARGET" per descriptor above 2 where /proc/self/fd shows them. Ends with
// the exit code given by ZELTAR_ECHO_EXIT (0 when unset).
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  const char* out_name = std::getenv("ZELTAR_ECHO_FILE");
  if (out_name == nullptr) return 2;
  std::ofstream out(out_name, std::ios::binary);
  for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  const bool ignored = std::signal(SIGINT, SIG_IGN) == SIG_IGN;
  out << "sigint " << (ignored ? "ignored" : "default") << "\n";
#ifdef SIGXFSZ
  const bool file_size_ignored = std::signal(SIGXFSZ, SIG_IGN) == SIG_IGN;
  out << "sigxfsz " << (file_size_ignored ? "ignored" : "default") << "\n";
#endif

  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path fd_dir = "/proc/self/fd";
  for (fs::directory_iterator it(fd_dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name == "0" || name == "1" || name == "2") continue;
    std::error_code link_error;
    const fs::path target = fs::read_symlink(it->path(), link_error);
    // The listing's own descriptor and the record being written are not inherited ones.
    if (link_error || target.string().ends_with("/fd") ||
        fs::equivalent(target, out_name, link_error)) {
      continue;
    }
    out << "fd " << target.string() << "\n";
  }
  out.close();
  const char* code = std::getenv("ZELTAR_ECHO_EXIT");
  return code == nullptr ? 0 : std::atoi(code);
}
