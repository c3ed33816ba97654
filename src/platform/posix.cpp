// POSIX backend of the platform layer (placeholder until the backend lands).
#include "platform/platform.h"

#include <cerrno>
#include <cstring>

namespace zeltar::platform {

// Answers the platform interface with fixed results and keeps no state, so no call depends on an
// earlier one. Functions that return a Status report kIo with ENOSYS, after first giving their out
// parameter, if they have one, a defined value; that pointer is written unchecked and must not be
// null.
std::string DescribeNativeError(int native) { return std::strerror(native); }
Status OpenFile(std::u16string_view, Access, Share, Disposition, FileHandle* file) {
  *file = FileHandle{};
  return {Error::kIo, ENOSYS};
}
Status ReadFile(FileHandle, void*, std::size_t, std::size_t* transferred) {
  *transferred = 0;
  return {Error::kIo, ENOSYS};
}
Status WriteFile(FileHandle, const void*, std::size_t, std::size_t* transferred) {
  *transferred = 0;
  return {Error::kIo, ENOSYS};
}
Status SeekFile(FileHandle, std::int64_t) { return {Error::kIo, ENOSYS}; }
Status FileSize(FileHandle, std::int64_t* size) {
  *size = 0;
  return {Error::kIo, ENOSYS};
}
void CloseFile(FileHandle) {}
// Widens byte by byte whatever the code page, so the result has one unit per input byte: "AB"
// gives 0x0041, 0x0042.
std::u16string BytesToWide(std::string_view bytes, CodePage) {
  return std::u16string(bytes.begin(), bytes.end());
}
std::string WideToBytes(std::u16string_view wide, CodePage) {
  return std::string(wide.begin(), wide.end());
}
std::u16string UpperWide(std::u16string_view wide) { return std::u16string(wide); }
std::u16string GetEnvironmentValue(std::u16string_view) { return {}; }
std::int64_t AvailablePhysicalMemory() { return 2147483647; }
LocalTime CurrentLocalTime() { return {}; }
void InitProcess(int, char**) {}
std::u16string CommandTail() { return {}; }
void IgnoreConsoleInterrupts() {}
// The zero exit code comes with a failed Status, so only the Status tells that nothing ran.
Status RunProcess(std::u16string_view, std::uint32_t* exit_code) {
  *exit_code = 0;
  return {Error::kIo, ENOSYS};
}
void SetFaultHook(FaultHook, void*) {}
std::string_view BackendName() { return "posix"; }
void SetEnvironmentValue(std::u16string_view, std::u16string_view, bool) {}

}  // namespace zeltar::platform
