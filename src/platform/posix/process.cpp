// POSIX backend: the process itself (its arguments and interrupts) and the
// commands it starts; Linux only where it marks descriptors close-on-exec
// (close_range, /proc/self/fd).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/process_seam.h"
#include "platform/windows_rules.h"

extern char** environ;

namespace zeltar::platform {
namespace {

std::vector<std::u16string> g_arguments;  // after the program name

bool NeedsQuotes(std::u16string_view arg) {
  return arg.empty() || arg.find_first_of(u" \t,;") != std::u16string_view::npos;
}

}  // namespace

void InitProcess(int argc, char** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(posix::DecodeSystemText(argv[i]));
  g_arguments = std::move(arguments);
}

// POSIX hands over the arguments already split; the tail is rebuilt so that the
// Windows command-line split gives them back.
std::u16string CommandTail() {
  std::u16string tail;
  for (std::size_t i = 0; i < g_arguments.size(); ++i) {
    if (i > 0) tail.push_back(u' ');
    const std::u16string& arg = g_arguments[i];
    if (NeedsQuotes(arg)) {
      tail.push_back(u'"');
      tail += arg;
      tail.push_back(u'"');
    } else {
      tail += arg;
    }
  }
  return tail;
}

void IgnoreConsoleInterrupts() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGQUIT, &action, nullptr);
}

namespace {

// Whether SIGXFSZ was ignored already when the run began: started commands
// get that disposition back.
bool g_file_size_signal_was_ignored = false;
bool g_file_size_signal_set = false;

}  // namespace

void IgnoreFileSizeLimitSignal() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  struct sigaction before = {};
  if (::sigaction(SIGXFSZ, &action, &before) != 0) return;
  if (!g_file_size_signal_set) {
    g_file_size_signal_was_ignored = before.sa_handler == SIG_IGN;
    g_file_size_signal_set = true;
  }
}

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The file that a program name stands for: a name with a separator is a path,
// any other is looked up in the directories of PATH; both with the layer's
// case-insensitive name matching. Empty when none is found.
std::string FindProgram(const std::u16string& name) {
  if (name.find_first_of(u"/\\") != std::u16string::npos) return posix::ResolvePath(name);
  const char* search = std::getenv("PATH");
  const std::string directories = search != nullptr ? search : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(directories.find(':', start), directories.size());
    // An empty entry stands for the current directory.
    std::u16string path =
        end > start
            ? posix::DecodeSystemText(std::string_view(directories).substr(start, end - start))
            : std::u16string(u".");
    path.push_back(u'/');
    path += name;
    const std::string candidate = posix::ResolvePath(path);
    if (IsExecutableFile(candidate)) return candidate;
    if (end == directories.size()) break;
    start = end + 1;
  }
  return {};
}

// Marks every descriptor above 2 close-on-exec, those this process inherited
// included: a started command gets standard input, output and error only.
void CloseOnExecAboveStandardStreams() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Kernels before 5.11: every open descriptor as /proc lists it.
  const int directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    if (DIR* listing = ::fdopendir(directory)) {
      while (const dirent* entry = ::readdir(listing)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != directory) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
      }
      ::closedir(listing);
      return;
    }
    ::close(directory);
  }
  const long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 3; fd < limit; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

Status RunProcess(std::u16string_view command_line, std::uint32_t* exit_code,
                  std::u16string* started_program) {
  *exit_code = 0;
  const std::vector<std::u16string> args = SplitWindowsCommandLine(command_line);
  if (args.empty() || args[0].empty()) return {Error::kNotFound, ENOENT};
  const std::string program = FindProgram(args[0]);
  if (program.empty()) return {Error::kNotFound, ENOENT};

  std::vector<std::string> encoded;
  for (const std::u16string& arg : args) encoded.push_back(posix::EncodeSystemText(arg));
  std::vector<char*> argv;
  for (std::string& arg : encoded) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Environment, current directory, standard streams and ignored interrupts
  // are inherited; every other descriptor of the process is close-on-exec.
  // SIGXFSZ, ignored for the run, gets back the disposition the run began with.
  CloseOnExecAboveStandardStreams();
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) return {Error::kIo, ENOMEM};
  sigset_t defaults;
  sigemptyset(&defaults);
  if (!g_file_size_signal_was_ignored) sigaddset(&defaults, SIGXFSZ);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The signals that the directory watches block are not the program's to inherit.
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  posix::UnblockWatchSignals(&mask);
  ::posix_spawnattr_setsigmask(&attributes, &mask);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  if (err != 0) return posix::StatusFromErrno(err, &program);
  if (started_program != nullptr) *started_program = posix::DecodeSystemText(program);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return posix::StatusFromErrno(errno);
  }
  if (WIFEXITED(status)) {
    *exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    // Windows has no signals; a death by signal is reported as a shell does.
    *exit_code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  return {};
}

std::uint32_t ProcessErrorMode() { return 0; }

bool ConsoleEventIgnored(ConsoleEvent event) {
  if (event == ConsoleEvent::kClose) return false;
  struct sigaction action = {};
  ::sigaction(event == ConsoleEvent::kCtrlC ? SIGINT : SIGQUIT, nullptr, &action);
  return action.sa_handler == SIG_IGN;
}

std::uint32_t LastProcessCreationFlags() { return 0; }

// Commands start without a shell: no text means anything to one.
bool SafeForCommandInterpreter(std::u16string_view) { return true; }

std::string_view BackendName() { return "posix"; }

}  // namespace zeltar::platform
