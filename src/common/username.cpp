/*
 * Asks a replaceable source for the name, so that a test can put a fake in its place, and filters
 * what comes back.
 */
#include "src/common/username.h"

#include "libs/pvk_common/base/utf8.h"
#include "libs/sys/current_user.h"

namespace libquendrix::common {

std::string username() {
  auto name = sys::current_user_source().get()->effective_user_name();
  if (!name) return "Unknown";
  std::string s = std::move(name).value();
  if (s.empty() || !pvk_common::is_valid_utf8(s)) return "Unknown";
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

}  // namespace libquendrix::common
