/*
 * Checks a name byte by byte against a fixed ASCII set and reports the first rule broken as an
 * error text.
 */
#include "src/common/app_name.h"

namespace libquendrix::common {

namespace {

// Explicit ranges do not depend on the locale, and bytes from 0x80 up, as in UTF-8 letters, fail.
bool is_alnum_ascii(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

pvk_common::Status check_app_name(std::string_view name) {
  using pvk_common::Error;
  // Must precede the read of name[0].
  if (name.empty()) return Error("Application name must not be empty.");
  bool ok = is_alnum_ascii(name[0]) || name[0] == '_';
  // Stops at the first bad byte: "a b" fails at the space.
  for (size_t i = 1; ok && i < name.size(); ++i) {
    unsigned char c = name[i];
    ok = is_alnum_ascii(c) || c == '-' || c == '_';
  }
  if (!ok)
    return Error(
        "Application name must start with a letter, number, or underscore and contain only letters, "
        "numbers, hyphens, and underscores.");
  return pvk_common::ok();
}

}  // namespace libquendrix::common
