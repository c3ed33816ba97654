// Every test program runs in the C locale, whatever the developer's shell sets.
//
// The code pages follow the locale (UTF-8 gives 65001, anything else 1252 and
// 437), and the tests expect 1252 and 437 unless they set a locale themselves.
// The programs and helpers they start inherit it.
#include "platform/platform.h"

namespace {

const bool kCLocale = [] {
  zeltar::platform::SetEnvironmentValue(u"LC_ALL", u"C");
  return true;
}();

}  // namespace
