/*
 * Looks up the effective uid in the user database on each call; the replaceable source sits in a
 * function-local static, built on first use.
 */
#include "libs/sys/current_user.h"

#include <unistd.h>

#include "libs/sys/users.h"

namespace sys {

pvk_common::Result<std::string> LinuxCurrentUser::effective_user_name() {
  auto entry = user_by_uid(geteuid());
  if (!entry) return pvk_common::Error("no user database entry for the effective user");
  return entry->name;
}

Replaceable<CurrentUserSource>& current_user_source() {
  static Replaceable<CurrentUserSource> slot(std::make_shared<LinuxCurrentUser>());
  return slot;
}

}  // namespace sys
