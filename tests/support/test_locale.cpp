// Every test program runs in a Latin-1 locale, whatever the developer's shell
// sets.
//
// The code pages follow the locale (UTF-8 and the C locale give 65001, anything
// else 1252 and 437), and the tests expect 1252 and 437 unless they set a
// locale themselves. The locale need not be installed: its name's codeset
// decides then. The programs and helpers they start inherit it.
#include "platform/platform.h"

namespace {

const bool kCLocale = [] {
  zeltar::platform::SetEnvironmentValue(u"LC_ALL", u"en_US.ISO-8859-1");
  return true;
}();

}  // namespace
