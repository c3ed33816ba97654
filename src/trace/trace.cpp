// The opt-in trace: formatting of its lines and appending them to the trace file.
#include "trace/trace.h"

#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "text/characters.h"

namespace zeltar {
namespace {

platform::FileHandle trace_file;
// Until SettleTrace: the lines held back, and whether the trace is settled.
std::string held_lines;
bool settled = false;

void StopTrace() {
  trace_internal::enabled = false;
  platform::CloseFile(trace_file);
  trace_file = platform::FileHandle{};
  std::string().swap(held_lines);
}

// Appends at the file's current end, so that lines of another run sharing the
// file (a chain command that is zeltar again) are never overwritten.
void WriteToTraceFile(std::string_view line) {
  std::int64_t size = 0;
  if (!platform::FileSize(trace_file, &size).ok() || !platform::SeekFile(trace_file, size).ok()) {
    return StopTrace();
  }
  std::size_t done = 0;
  while (done < line.size()) {
    std::size_t written = 0;
    if (!platform::WriteFile(trace_file, line.data() + done, line.size() - done, &written).ok() ||
        written == 0) {
      return StopTrace();
    }
    done += written;
  }
}

// A line for the trace file, held back until the trace is settled.
void AppendToTraceFile(std::string_view line) {
  if (settled) return WriteToTraceFile(line);
  try {
    held_lines += line;
  } catch (const std::bad_alloc&) {  // the line is lost; the run goes on as without the trace
  }
}

// Whether the open file `trace` is the file `name` names.
bool SameFile(const platform::FileStamp& trace, const std::u16string& name) {
  if (name.empty()) return false;
  platform::FileHandle file;
  if (!platform::OpenDiskFile(name, platform::Access::kRead, platform::Share::kReadWrite,
                              platform::Disposition::kOpenExisting, &file)
           .ok()) {
    return false;
  }
  platform::FileStamp stamp;
  const bool same = platform::QueryFileTimes(file, &stamp).ok() && stamp.volume == trace.volume &&
                    stamp.file == trace.file;
  platform::CloseFile(file);
  return same;
}

const char* ErrorKind(platform::Error error) {
  switch (error) {
    case platform::Error::kNone:
      return "no error";
    case platform::Error::kNotFound:
      return "not found";
    case platform::Error::kPathNotFound:
      return "path not found";
    case platform::Error::kAccessDenied:
      return "access denied";
    case platform::Error::kSharingViolation:
      return "sharing violation";
    case platform::Error::kInvalidName:
      return "invalid name";
    case platform::Error::kDiskFull:
      return "disk full";
    case platform::Error::kNotDiskFile:
      return "not a disk file (a device, FIFO or socket)";
    case platform::Error::kIo:
      return "I/O error";
  }
  return "error";
}

}  // namespace

void StartTrace(std::u16string_view file_name) {
  if (TraceEnabled() || file_name.empty()) return;
  // A disk file or nothing: a FIFO or device could block the run, take the
  // lines or print them. The open itself never waits for a FIFO's reader.
  platform::FileHandle file;
  if (!platform::OpenDiskFile(file_name, platform::Access::kReadWrite, platform::Share::kReadWrite,
                              platform::Disposition::kOpenAlways, &file)
           .ok()) {
    return;
  }
  platform::MarkRecordOnlyHandle(file);
  trace_file = file;
  settled = false;
  trace_internal::enabled = true;
  TraceEvent("start", "zeltar " ZELTAR_VERSION " (" + std::string(platform::BackendName()) + ")");
}

void TraceEvent(std::string_view event, std::string_view details) {
  if (!TraceEnabled()) return;
  std::string line = FormatTraceStamp(CurrentTraceTime());
  // Room for the details as they are: a line with long names grows no more.
  line.reserve(line.size() + event.size() + details.size() + 8);
  line += ' ';
  line += event;
  if (!details.empty()) {
    line += ' ';
    AppendControlEscaped(details, &line);
  }
  line += platform::TextLineEnd();
  AppendToTraceFile(line);
}

void SettleTrace(const std::vector<std::u16string>& names,
                 const std::vector<platform::FileStamp>& opened) {
  if (!TraceEnabled() || settled) return;
  platform::FileStamp trace;
  bool input = !platform::QueryFileTimes(trace_file, &trace).ok();  // unknown: kept unwritten
  for (const platform::FileStamp& file : opened) {
    input = input || (file.volume == trace.volume && file.file == trace.file);
  }
  for (const std::u16string& name : names) input = input || SameFile(trace, name);
  if (input) return StopTrace();
  settled = true;
  const std::string lines = std::move(held_lines);
  std::string().swap(held_lines);
  WriteToTraceFile(lines);
}

void EndTrace(int exit_code) {
  if (!TraceEnabled()) return;
  SettleTrace({}, {});
  TraceEvent("end", "exit code " + std::to_string(exit_code));
  StopTrace();
}

// A double-byte character is copied whole: its second byte may be the byte of
// "\\" (932's kanji for "table" is 95 5C), which a reader in that code page
// takes as part of the character, not as an escape. A lead byte before a byte
// that no such character has (a quote, a control byte) stays a byte of its own.
std::string EscapeTraceText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (CharacterLength(text, pos) == 2 && static_cast<unsigned char>(text[pos + 1]) >= 0x40 &&
        text[pos + 1] != 0x7F) {
      escaped.append(text.substr(pos, 2));
      pos += 2;
      continue;
    }
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += c;
    } else {
      AppendControlEscaped(std::string_view(&c, 1), &escaped);
    }
    ++pos;
  }
  return escaped;
}

void AppendControlEscaped(std::string_view text, std::string* out) {
  std::string& escaped = *out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      escaped += c;
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    }
  }
}

std::string QuoteTraceText(std::string_view text) { return "\"" + EscapeTraceText(text) + "\""; }

std::string DescribeTraceStatus(platform::Status status) {
  std::string text = ErrorKind(status.error);
  if (status.by_this_process) text += " by a handle of this run";
  if (status.native != 0) {
    text += ": " + platform::DescribeNativeError(status.native) + " (" +
            std::to_string(status.native) + ")";
  }
  return text;
}

void TraceEventWithoutMemory(const char* event, const char* details) {
  if (!TraceEnabled()) return;
  try {
    const TraceTime time = CurrentTraceTime();
    const std::string_view end = platform::TextLineEnd();
    char line[512];
    const int length = std::snprintf(
        line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s %s%.*s", time.year, time.month,
        time.day, time.hour, time.minute, time.second, time.millisecond, event, details,
        static_cast<int>(end.size()), end.data());
    if (length > 0 && static_cast<std::size_t>(length) < sizeof line) {
      AppendToTraceFile(std::string_view(line, static_cast<std::size_t>(length)));
    }
  } catch (const std::bad_alloc&) {  // not even the clock: the line is lost
  }
}

std::string FormatTraceStamp(const TraceTime& time) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", time.year, time.month,
                time.day, time.hour, time.minute, time.second, time.millisecond);
  return buffer;
}

TraceTime CurrentTraceTime() {
  // The clock of the entries' time stamps, so that both tell the same time.
  int millisecond = 0;
  const platform::LocalTime now = platform::CurrentLocalTime(&millisecond);
  return {now.year, now.month, now.day, now.hour, now.minute, now.second, millisecond};
}

}  // namespace zeltar
