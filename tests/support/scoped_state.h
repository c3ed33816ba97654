// Process-wide state a test changes for a while: an environment variable and
// the backend's fault hook, each put back when the object goes away (also when
// an assertion ends the test early).
#ifndef ZELTAR_TESTS_SUPPORT_SCOPED_STATE_H_
#define ZELTAR_TESTS_SUPPORT_SCOPED_STATE_H_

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

}  // namespace zeltar::testing

#endif  // ZELTAR_TESTS_SUPPORT_SCOPED_STATE_H_
