// Fuzz target bodies over the command-line split, the INI lookup, the text-line
// reader, the number parse and the archive scan and append.
#include "fuzz_targets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini.h"
#include "driver/command_line.h"
#include "platform/platform.h"
#include "tar/append.h"
#include "tar/archive_end.h"
#include "tar/header.h"
#include "text/conversion.h"
#include "text/number.h"
#include "text/text_file.h"

namespace zeltar::fuzz {
namespace {

namespace fs = std::filesystem;

void AbortOnFailure(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

FailureHandler g_failure = AbortOnFailure;

// Reports a broken property; gives false so that a target can stop there.
bool Check(bool holds, const char* what) {
  if (!holds) g_failure(what);
  return holds;
}

// A directory of this process for the files the targets read, removed at exit.
class Scratch {
 public:
  Scratch() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("zeltar-fuzz-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

const Scratch& ScratchDir() {
  static const Scratch scratch;
  return scratch;
}

void InitOnce() {
  static const bool done = [] {
    SelectOemCodePage();  // as the program runs: every name converted with the OEM code page
    return true;
  }();
  (void)done;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Up to `count` bytes of the file at `offset` (fewer at its end).
std::string ReadRange(const std::string& path, std::uint64_t offset, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The line reader's rules, written out plainly. A lone LF ends a line where
// the platform says so.
std::vector<std::string> ModelLines(std::string_view bytes) {
  const bool lf_ends = platform::LoneLineFeedEndsLine();
  const auto ends_line = [&](char c) { return c == '\r' || (lf_ends && c == '\n'); };
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < bytes.size() && bytes[pos] != '\x1A') {
    std::string line;
    while (pos < bytes.size() && !ends_line(bytes[pos]) && bytes[pos] != '\x1A') {
      line += bytes[pos++];
    }
    if (pos < bytes.size() && bytes[pos] == '\r') {
      ++pos;
      if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
    } else if (pos < bytes.size() && bytes[pos] == '\n') {
      ++pos;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Counts reads and refuses them past a limit, so that a scan that stops
// advancing is reported instead of running forever.
struct ReadBudget {
  long long limit = 0;
  long long reads = 0;
  bool exceeded = false;
};

platform::Status CountReads(platform::SysOp op, platform::FileHandle, void* context) {
  auto* budget = static_cast<ReadBudget*>(context);
  if (op != platform::SysOp::kRead) return {};
  if (++budget->reads > budget->limit) {
    budget->exceeded = true;
    return {platform::Error::kIo, 5};
  }
  return {};
}

class BudgetGuard {
 public:
  explicit BudgetGuard(ReadBudget* budget) { platform::SetFaultHook(CountReads, budget); }
  ~BudgetGuard() { platform::SetFaultHook(nullptr, nullptr); }
};

// Where the program's scan puts the next header, on a handle of its own.
std::optional<std::int64_t> ScanEnd(const std::string& path) {
  platform::FileHandle file;
  if (!platform::OpenFile(BytesToWide(path), platform::Access::kRead, platform::Share::kReadWrite,
                          platform::Disposition::kOpenExisting, &file)
           .ok()) {
    return std::nullopt;
  }
  std::optional<std::int64_t> end = FindArchiveEnd(file);
  platform::CloseFile(file);
  return end;
}

}  // namespace

void SetFailureHandler(FailureHandler handler) { g_failure = handler ? handler : AbortOnFailure; }

int FuzzCommandLine(const std::uint8_t* data, std::size_t size) {
  InitOnce();
  std::u16string tail;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    tail += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  }
  const ArgumentSlots slots = ParseCommandLine(tail);
  if (!Check(slots.count >= 0 && slots.count <= 9, "argument count within 0..9")) return 0;
  std::size_t bytes = 0;
  for (int i = 0; i < 9; ++i) {
    bytes += slots.slot[i].size();
    if (i >= slots.count) Check(slots.slot[i].empty(), "slots past the count are empty");
  }
  // One code unit gives at most one byte of the single-byte code page.
  Check(bytes <= tail.size(), "the arguments are no longer than the command line");
  return 0;
}

int FuzzIniValue(const std::uint8_t* data, std::size_t size) {
  InitOnce();
  if (size < 2) return 0;
  const std::size_t section_length = std::min<std::size_t>(data[0] % 12, size - 2);
  const std::size_t key_length = std::min<std::size_t>(data[1] % 12, size - 2 - section_length);
  const std::string_view rest = Text(data + 2, size - 2);
  const std::string_view section = rest.substr(0, section_length);
  const std::string_view key = rest.substr(section_length, key_length);
  const std::string_view content = rest.substr(section_length + key_length);
  const std::string file = ScratchDir().File("fuzz.ini");
  WriteFile(file, content);
  const std::string value = GetIniValue(file, section, key);
  Check(value.size() <= content.size(), "the value is no longer than the file");
  Check(content.find(value) != std::string_view::npos, "the value is taken from the file");
  Check(value.find('\r') == std::string::npos, "the value holds no line end");
  Check(value.find(';') == std::string::npos, "the value holds no comment");
  return 0;
}

int FuzzTextLines(const std::uint8_t* data, std::size_t size) {
  InitOnce();
  const std::string_view bytes = Text(data, size);
  const std::string file = ScratchDir().File("fuzz.txt");
  WriteFile(file, bytes);
  const std::vector<std::string> expected = ModelLines(bytes);
  for (TextSharing sharing : {TextSharing::kShareNone, TextSharing::kShareReadWrite}) {
    TextFile text;
    if (!Check(OpenTextFile(file, sharing, &text), "an existing file opens")) return 0;
    std::vector<std::string> lines;
    while (!AtEndOfText(&text)) {
      if (!Check(lines.size() <= size, "every line consumes at least one byte")) break;
      lines.push_back(ReadTextLine(&text));
    }
    CloseFile(&text);
    Check(lines == expected, sharing == TextSharing::kShareNone
                                 ? "lines as the rules give them (unshared)"
                                 : "lines as the rules give them (shared)");
  }
  return 0;
}

int FuzzNumber(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = Text(data, size);
  const long double value = ParseNumber(text);
  if (!Check(!std::isnan(value), "a parse gives a number")) return 0;
  const std::int64_t rounded = RoundHalfEven(value);
  const std::string formatted = FormatNumber(rounded);
  if (!Check(formatted.size() >= 2 && (formatted[0] == ' ' || formatted[0] == '-'),
             "a formatted number starts with a blank or a minus sign")) {
    return 0;
  }
  Check(formatted.find_first_not_of("0123456789", 1) == std::string::npos,
        "a formatted number is digits after its sign");
  if (std::fabs(static_cast<double>(rounded)) <= 9007199254740992.0) {
    Check(ParseNumber(formatted) == static_cast<long double>(rounded),
          "a formatted number parses back to itself");
  }
  return 0;
}

int FuzzScanAppend(const std::uint8_t* data, std::size_t size) {
  InitOnce();
  if (size > (1u << 18)) return 0;
  const Scratch& scratch = ScratchDir();
  const std::string archive = scratch.File("fuzz.tar");
  const std::string source = scratch.File("source");
  // Data that begins with a zero byte: a later scan that lands inside it would
  // take it for the end of the archive and write over it.
  static const std::string kSourceData = [] {
    std::string bytes(700, '\0');
    for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 7 ? i : 0);
    return bytes;
  }();
  const std::string_view before = Text(data, size);
  WriteFile(archive, before);
  WriteFile(source, kSourceData);

  ReadBudget budget;
  budget.limit = 4 * static_cast<long long>(size / 512 + 8);
  std::optional<std::int64_t> header_at;
  {
    BudgetGuard guard(&budget);
    header_at = ScanEnd(archive);
    budget.reads = 0;
    AppendTarEntry(archive, source + ";fuzz/new");
  }
  if (!Check(!budget.exceeded, "every scan step advances")) return 0;

  const std::uint64_t length = fs::file_size(archive);
  if (!Check(length >= size, "the archive never gets shorter")) return 0;
  if (!header_at) {
    Check(length == size && ReadRange(archive, 0, size) == before,
          "an archive the scan refuses is left as it was");
    return 0;
  }
  const std::int64_t at = *header_at;
  if (!Check(at >= 0 && at % 512 == 0, "the header goes at a block boundary")) return 0;
  const std::size_t kept = static_cast<std::size_t>(std::min<std::int64_t>(at, size));
  Check(ReadRange(archive, 0, kept) == before.substr(0, kept),
        "the bytes before the new header are unchanged");

  const std::string entry = ReadRange(archive, static_cast<std::uint64_t>(at), 512 + 1024 + 1024);
  if (!Check(entry.size() == 512 + 1024 + 1024, "the entry and the end marker are written")) {
    return 0;
  }
  TarHeader header;
  std::copy_n(entry.begin(), 512, header.begin());
  Check(HasValidChecksum(header), "the new header's checksum is valid");
  Check(entry.compare(0, 9, "fuzz/new\0", 9) == 0, "the new header names the entry");
  Check(HeaderSizeField(header) == std::optional<std::int64_t>(700), "the header gives the size");
  Check(entry.compare(512, 700, kSourceData) == 0, "the data follows the header");
  Check(entry.find_first_not_of('\0', 512 + 700) == std::string::npos,
        "padding and end marker are zero");

  const std::optional<std::int64_t> next = ScanEnd(archive);
  Check(next == std::optional<std::int64_t>(at + 512 + 1024),
        "the next scan lands right after the new entry");
  return 0;
}

}  // namespace zeltar::fuzz
