// The user database (getpwuid_r and friends).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace sys {

struct UserEntry {
  std::string name;
  std::string home;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The entry of a user id, or nullopt when the database has none.
std::optional<UserEntry> user_by_uid(uid_t uid);
std::optional<UserEntry> user_by_name(const std::string& name);

}  // namespace sys
