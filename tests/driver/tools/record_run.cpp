// Stand-in for a program the archiver starts: logs how it was started.
//
// Appends one line when it starts and one when it ends to the file named by
// RECORD_RUN_LOG, each "event TAB monotonic-ns TAB cwd TAB argv[0] TAB the
// other arguments joined by blanks". Before ending it waits for the file named
// by RECORD_RUN_WAIT_FOR to exist and sleeps RECORD_RUN_SLEEP_MS milliseconds,
// when those are set, and exits with RECORD_RUN_EXIT_CODE (default 0).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void Log(const std::string& event, int argc, char** argv) {
  const std::string log = Env("RECORD_RUN_LOG");
  if (log.empty()) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  std::string line =
      event + "\t" +
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "\t" +
      std::filesystem::current_path().string() + "\t" + (argc > 0 ? argv[0] : "") + "\t";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  line += '\n';
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << line << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  Log("start", argc, argv);
  const std::string wait_for = Env("RECORD_RUN_WAIT_FOR");
  if (!wait_for.empty()) {
    while (!std::filesystem::exists(wait_for)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string sleep_ms = Env("RECORD_RUN_SLEEP_MS");
  if (!sleep_ms.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(sleep_ms)));
  Log("end", argc, argv);
  const std::string exit_code = Env("RECORD_RUN_EXIT_CODE");
  return exit_code.empty() ? 0 : std::stoi(exit_code);
}
