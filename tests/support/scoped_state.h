// Process-wide state a test changes for a while: an environment variable, the
// backend's fault hook and its stamp clock, each put back when the object goes
// away (also when an assertion ends the test early).
#ifndef ZELTAR_TESTS_SUPPORT_SCOPED_STATE_H_
#define ZELTAR_TESTS_SUPPORT_SCOPED_STATE_H_

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace zeltar::testing {

// Sets (or, with no value, unsets) an environment variable for the lifetime of
// the object, then gives it back the value it had, or unsets it again.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::u16string name, std::optional<std::u16string> value)
      : name_(std::move(name)), saved_(platform::GetEnvironmentValue(name_)) {
    had_value_ = !saved_.empty();
    Apply(value);
  }
  ~ScopedEnvironment() { Apply(had_value_ ? std::optional(saved_) : std::nullopt); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void Apply(const std::optional<std::u16string>& value) {
    platform::SetEnvironmentValue(name_, value.value_or(u""), !value.has_value());
  }
  std::u16string name_;
  std::u16string saved_;
  bool had_value_ = false;
};

// Both code pages of byte text set to `number` for the lifetime of the object,
// through the POSIX backend's ZELTAR_ANSI_CP and ZELTAR_OEM_CP. Windows takes
// its code pages from the system: held() says whether they are that number
// (on POSIX a refused one is a failure of the test that asked for it).
class ScopedCodePages {
 public:
  explicit ScopedCodePages(std::uint32_t number)
      : ansi_(u"ZELTAR_ANSI_CP", Digits(number)), oem_(u"ZELTAR_OEM_CP", Digits(number)),
        number_(number) {}
  bool held() const {
    return platform::CodePageNumber(platform::CodePage::kAnsi) == number_ &&
           platform::CodePageNumber(platform::CodePage::kOem) == number_;
  }

 private:
  static std::u16string Digits(std::uint32_t number) {
    const std::string digits = std::to_string(number);
    return std::u16string(digits.begin(), digits.end());
  }
  ScopedEnvironment ansi_, oem_;
  std::uint32_t number_;
};

// Sets the backend's fault hook for the lifetime of the object (or until
// Clear), then clears it.
class ScopedFaultHook {
 public:
  ScopedFaultHook(platform::FaultHook hook, void* context) { platform::SetFaultHook(hook, context); }
  ~ScopedFaultHook() { Clear(); }
  void Clear() { platform::SetFaultHook(nullptr, nullptr); }
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
};

// A fault hook that refuses the first read of the source (the one handle
// whose length is asked for) with `native` before anything moves, as a
// system refuses a copy from file to file it cannot make (EXDEV, EINVAL,
// ENOSYS, EOPNOTSUPP); every call also goes to `next`, if set. Only the
// POSIX backend copies that way: elsewhere nothing is refused.
struct RefusedFirstRead {
  int native = EXDEV;
  platform::FaultHook next = nullptr;
  void* next_context = nullptr;
  platform::FileHandle source;
  bool refused = false;

  static platform::Fault Hook(platform::SysOp op, platform::FileHandle file, void* context) {
    auto* self = static_cast<RefusedFirstRead*>(context);
    const platform::Fault next =
        self->next == nullptr ? platform::Fault{} : self->next(op, file, self->next_context);
    if (op == platform::SysOp::kSize) self->source = file;
    if (platform::BackendName() != "posix") return next;
    if (op == platform::SysOp::kRead && !self->refused && self->source.valid() &&
        file.value == self->source.value) {
      self->refused = true;
      return platform::Status{platform::Error::kIo, self->native};
    }
    return next;
  }
};

// A fake clock and file systems for every proof that a kept state holds
// (platform::SetStampSeam), for the lifetime of the object: every file
// system's stamps have the grain given, every file's and directory's times
// read as the last change the test stamped, and the clock stands until the
// test moves it. A real change keeps the times its file already shows (as
// within one tick of a coarse file system) until the test stamps it with
// StampChangesNow; directories show no size, as where their size tells no
// change (ext4).
class FakeStampClock {
 public:
  // A time of no round number of nanoseconds: the grain the stamps show is
  // the file system's alone.
  static constexpr std::int64_t kStart = 1700000001123456789;
  static constexpr std::int64_t kSecond = 1000000000;

  explicit FakeStampClock(std::int64_t grain, bool network = false) {
    seam_.now = kStart;
    seam_.times = kStart;
    seam_.grain = grain;
    seam_.network = network;
    platform::SetStampSeam(&seam_);
  }
  ~FakeStampClock() { platform::SetStampSeam(nullptr); }
  FakeStampClock(const FakeStampClock&) = delete;
  FakeStampClock& operator=(const FakeStampClock&) = delete;

  void Advance(std::int64_t nanoseconds) { seam_.now += nanoseconds; }
  // The clock `nanoseconds` after the times of the last change stamped.
  void SetAfterTimes(std::int64_t nanoseconds) { seam_.now = seam_.times + nanoseconds; }
  // The longest a change's time may lag the clock, by the backend's clock.
  static std::int64_t Tick() { return platform::BackendName() == "posix" ? 10000000 : 16000000; }
  // A change made now: from here on every time reads as the one it gets at
  // worst, that of a clock a whole tick behind, cut down to the grain.
  void StampChangesNow() {
    const std::int64_t stamped = seam_.now - Tick();
    seam_.times = stamped - stamped % seam_.grain;
  }
  std::int64_t now() const { return seam_.now; }
  std::int64_t times() const { return seam_.times; }
  std::int64_t grain() const { return seam_.grain; }

 private:
  platform::StampSeam seam_;
};

}  // namespace zeltar::testing

#endif  // ZELTAR_TESTS_SUPPORT_SCOPED_STATE_H_
