// Win32 backend: the process itself (command line, console) and started commands.
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/platform.h"
#include "platform/process_seam.h"
#include "platform/win32/internal.h"
#include "platform/windows_rules.h"

namespace zeltar::platform {

using win32::FromWide;
using win32::LastError;
using win32::ToWide;

void InitProcess(int, char**) {
  // The command line is read from GetCommandLineW, which keeps the program's
  // own quoting; the runtime's argv has already lost it.
  // A drive without a medium or a failing device must never raise a message
  // box: it would hold a silent run until someone clicks.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::u16string CommandTail() {
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr) return {};
  return RemoveProgramName(FromWide(line, std::wcslen(line)));
}

namespace {

bool g_interrupt_handler_installed = false;
std::atomic<std::uint32_t> g_last_creation_flags{0};

// Takes Ctrl+C and Ctrl+Break as handled; a closed console or a logoff goes on
// to the default handler, which ends the process.
BOOL WINAPI IgnoreInterrupt(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

}  // namespace

void IgnoreConsoleInterrupts() {
  // Ignores Ctrl+C alone, and is what started commands inherit.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  // Ctrl+Break reaches the handlers all the same: this one ends it there.
  if (!g_interrupt_handler_installed) {
    g_interrupt_handler_installed = ::SetConsoleCtrlHandler(IgnoreInterrupt, TRUE) != 0;
  }
}

std::uint32_t ProcessErrorMode() { return ::GetErrorMode(); }

bool ConsoleEventIgnored(ConsoleEvent event) {
  return g_interrupt_handler_installed && IgnoreInterrupt(static_cast<DWORD>(event)) == TRUE;
}

std::uint32_t LastProcessCreationFlags() { return g_last_creation_flags.load(); }

// Windows has no file-size signal: a write past a quota simply fails.
void IgnoreFileSizeLimitSignal() {}

Status RunProcess(std::u16string_view command_line, std::uint32_t* exit_code,
                  std::u16string* program) {
  *exit_code = 0;
  // CreateProcessW may write into the command line, so it gets a private copy.
  std::wstring line = ToWide(command_line);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION process{};
  // The command gets the system's default error mode, not the run's.
  const DWORD flags = NORMAL_PRIORITY_CLASS | CREATE_DEFAULT_ERROR_MODE;
  g_last_creation_flags = flags;
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &startup, &process)) {
    return LastError();
  }
  ::CloseHandle(process.hThread);
  if (program != nullptr) {
    // The image that started, as the system found it: never argument text.
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (::QueryFullProcessImageNameW(process.hProcess, 0, image.data(), &size)) {
      *program = FromWide(image.data(), size);
    } else {
      program->clear();
    }
  }
  Status status;
  DWORD code = 0;
  if (::WaitForSingleObject(process.hProcess, INFINITE) == WAIT_FAILED ||
      !::GetExitCodeProcess(process.hProcess, &code)) {
    status = LastError();
  }
  ::CloseHandle(process.hProcess);
  *exit_code = code;
  return status;
}

bool SafeForCommandInterpreter(std::u16string_view text) {
  constexpr std::u16string_view kSyntax = u"&|<>^%\"";
  for (char16_t c : text) {
    if (c < 0x20 || c == 0x7F || kSyntax.find(c) != std::u16string_view::npos) return false;
  }
  return true;
}

std::string_view BackendName() { return "win32"; }

}  // namespace zeltar::platform
