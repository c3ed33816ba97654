// Test front end: runs the program as main does, under a fault hook the environment describes.
//
// ZELTAR_FAULT holds rules "OP:N:ACTION[:ARG]", separated by commas. OP is open,
// read, write, seek, size, close, lock (a share-mode lock call), flush or reserve
// (space reserved for a large entry); N counts
// the system calls of that kind from 1 (a read or write loop makes one per turn,
// a retried call counts again). The action happens at the N-th call:
//   kill       the process ends at once with exit code 137 (std::_Exit: no
//              further write, no close, no flush), as if it had been killed
//   fail       the N-th call fails
//   failall    the N-th call and every later one fail
//   full       the N-th call and every later one fail as on a full disk
//   short:K    the N-th read or write moves at most K bytes (at least 1)
//   torn:K     the N-th write moves at most K bytes, then fails
//   eintr      the N-th call is interrupted before it does anything
//   nolock     the N-th call fails with ENOLCK, as where a file system
//              refuses locks
//   shrink:L   the file named by ZELTAR_FAULT_FILE is cut to L bytes; the call
//              then goes on (so do the ones below)
//   grow:L     L bytes 'G' are added to that file
//   truncate   that file is cut to 0 bytes
//   delete     that file is removed
//   replace    a new file of the same length, all 'R', is renamed over it
//   rewrite    its bytes are overwritten in place with 'W'
// The file is changed past the platform layer, as a program that ignores its
// share modes would change it.
// ZELTAR_FAULT_FILE, when set, restricts the counting of every kind but open
// to calls on handles of that file. Handles are matched through /proc/self/fd,
// so the restriction works on Linux only (elsewhere nothing matches).
// ZELTAR_RECORD, when set (with ZELTAR_FAULT_FILE), names a file that gets
// every write to that file as "W OFFSET SIZE\n" and its bytes, and every flush
// of it as "F\n", in the order they happened.
// ZELTAR_FAULT_COUNTS, when set, names a file that gets "OP COUNT" lines at the
// end of a run that was not ended by a rule.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "driver/driver.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using zeltar::platform::Error;
using zeltar::platform::Fault;
using zeltar::platform::FileHandle;
using zeltar::platform::Status;
using zeltar::platform::SysOp;

constexpr const char* kOpNames[] = {"open",  "read", "write", "seek",   "size",
                                    "close", "lock", "flush", "reserve"};
constexpr int kOpCount = 9;

struct Rule {
  SysOp op = SysOp::kRead;
  long long at = 0;
  std::string action;
  long long argument = 0;
  bool done = false;  // a one-time action has happened
};

struct Plan {
  std::vector<Rule> rules;
  fs::path file;  // empty: every handle counts
  std::map<std::intptr_t, bool> handle_matches;
  long long calls[kOpCount] = {};
  std::FILE* record = nullptr;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "zeltar_fault: %s\n", why.c_str());
  std::exit(2);
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

long long Number(const std::string& text) {
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0) Usage("not a count: " + text);
  return value;
}

Rule ParseRule(const std::string& text) {
  std::vector<std::string> parts = Split(text, ':');
  if (parts.size() < 3 || parts.size() > 4) Usage("rule is OP:N:ACTION[:ARG]: " + text);
  Rule rule;
  bool known = false;
  for (int i = 0; i < kOpCount; ++i) {
    if (parts[0] == kOpNames[i]) {
      rule.op = static_cast<SysOp>(i);
      known = true;
    }
  }
  if (!known) Usage("unknown call kind: " + parts[0]);
  rule.at = Number(parts[1]);
  rule.action = parts[2];
  static const std::string_view kActions[] = {
      "kill", "fail",    "failall", "full",  "shrink", "grow",  "truncate",
      "delete", "replace", "rewrite", "short", "torn",   "eintr", "nolock"};
  bool valid = false;
  for (std::string_view action : kActions) valid = valid || rule.action == action;
  if (!valid) Usage("unknown action: " + rule.action);
  bool takes_argument = rule.action == "shrink" || rule.action == "grow" ||
                        rule.action == "short" || rule.action == "torn";
  if (takes_argument != (parts.size() == 4)) Usage("argument wrong for " + rule.action);
  if (takes_argument) rule.argument = Number(parts[3]);
  return rule;
}

bool Matches(Plan* plan, SysOp op, FileHandle file) {
  if (plan->file.empty() || op == SysOp::kOpen) return true;
  auto known = plan->handle_matches.find(file.value);
  if (known != plan->handle_matches.end()) return known->second;
  std::error_code error;
  fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(file.value), error);
  bool match = !error && target == plan->file;
  plan->handle_matches[file.value] = match;
  return match;
}

void WriteBytes(const fs::path& path, std::ios::openmode mode, char byte, std::uintmax_t count) {
  std::fstream out(path, std::ios::binary | std::ios::out | mode);
  out << std::string(count, byte);
}

// Changes the watched file; failures are ignored, as a racing program's would be.
void ChangeFile(const Plan& plan, const Rule& rule) {
  std::error_code error;
  const std::uintmax_t length = fs::file_size(plan.file, error);
  const std::uintmax_t old_length = error ? 0 : length;
  if (rule.action == "shrink") {
    fs::resize_file(plan.file, static_cast<std::uintmax_t>(rule.argument), error);
  } else if (rule.action == "grow") {
    WriteBytes(plan.file, std::ios::app, 'G', static_cast<std::uintmax_t>(rule.argument));
  } else if (rule.action == "truncate") {
    fs::resize_file(plan.file, 0, error);
  } else if (rule.action == "delete") {
    fs::remove(plan.file, error);
  } else if (rule.action == "replace") {
    fs::path fresh = plan.file;
    fresh += ".replacement";
    WriteBytes(fresh, std::ios::trunc, 'R', old_length);
    fs::rename(fresh, plan.file, error);
  } else if (rule.action == "rewrite") {
    WriteBytes(plan.file, std::ios::in, 'W', old_length);
  }
}

bool ChangesFile(const std::string& action) {
  for (const char* change : {"shrink", "grow", "truncate", "delete", "replace", "rewrite"}) {
    if (action == change) return true;
  }
  return false;
}

Fault Hook(SysOp op, FileHandle file, void* context) {
  auto* plan = static_cast<Plan*>(context);
  const bool match = Matches(plan, op, file);
  if (op == SysOp::kClose) plan->handle_matches.erase(file.value);  // the value may come again
  if (!match) return {};
  const long long call = ++plan->calls[static_cast<int>(op)];
  Fault fault;
  for (Rule& rule : plan->rules) {
    if (rule.op != op || call < rule.at) continue;
    const bool first = call == rule.at;
    if (rule.action == "kill" && first) {
      std::_Exit(137);
    } else if (rule.action == "fail" && first) {
      fault = Status{Error::kIo, EIO};
    } else if (rule.action == "failall") {
      fault = Status{Error::kIo, EIO};
    } else if (rule.action == "full") {
      fault = Status{Error::kDiskFull, ENOSPC};
    } else if (rule.action == "nolock" && first) {
      fault = Status{Error::kIo, ENOLCK};
    } else if (rule.action == "eintr" && first) {
      fault.kind = Fault::Kind::kInterrupted;
    } else if ((rule.action == "short" || rule.action == "torn") && first) {
      fault.kind = rule.action == "short" ? Fault::Kind::kShort : Fault::Kind::kTorn;
      fault.status = Status{Error::kIo, EIO};
      fault.bytes = static_cast<std::size_t>(rule.argument);
    } else if (first && !rule.done && ChangesFile(rule.action)) {
      rule.done = true;
      ChangeFile(*plan, rule);
    }
  }
  return fault;
}

// Keeps every write to the watched file and every flush of it, in order.
void Record(SysOp op, FileHandle file, std::int64_t offset, const void* data, std::size_t size,
            void* context) {
  auto* plan = static_cast<Plan*>(context);
  if (plan->file.empty() || !Matches(plan, op, file)) return;
  if (op == SysOp::kFlush) {
    std::fputs("F\n", plan->record);
  } else {
    std::fprintf(plan->record, "W %lld %zu\n", static_cast<long long>(offset), size);
    std::fwrite(data, 1, size, plan->record);
  }
  std::fflush(plan->record);  // a kill rule ends the run without closing it
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  zeltar::platform::InitProcess(argc, argv);
  static Plan plan;
  for (const std::string& text : Split(Env("ZELTAR_FAULT"), ',')) {
    if (!text.empty()) plan.rules.push_back(ParseRule(text));
  }
  if (std::string file = Env("ZELTAR_FAULT_FILE"); !file.empty()) {
    plan.file = fs::weakly_canonical(fs::absolute(file));
  }
  if (std::string record = Env("ZELTAR_RECORD"); !record.empty()) {
    plan.record = std::fopen(record.c_str(), "wb");
    if (plan.record == nullptr) Usage("cannot write " + record);
    zeltar::platform::SetRecordHook(Record, &plan);
  }
  zeltar::platform::SetFaultHook(Hook, &plan);
  const int exit_code = zeltar::RunDriver();
  zeltar::platform::SetFaultHook(nullptr, nullptr);
  zeltar::platform::SetRecordHook(nullptr, nullptr);
  if (plan.record != nullptr) std::fclose(plan.record);

  if (std::string counts = Env("ZELTAR_FAULT_COUNTS"); !counts.empty()) {
    std::ofstream out(counts, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < kOpCount; ++i) out << kOpNames[i] << ' ' << plan.calls[i] << '\n';
  }
  return exit_code;
}
